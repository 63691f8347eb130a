# Thin wrapper over CMake; see README.md.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Let ccache share results between clones of the repository in other folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: deps test asan tsan bench build clean fuzz run

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

# Builds the service alone, copies it into run/ (kept out of git) with log settings that keep its log in
# run/quillon.logs/, and runs it in the foreground with its records on the console; Ctrl-C stops it.
run: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target quillon
	mkdir -p run
	cp build/app/quillon run/quillon.new && mv -f run/quillon.new run/quillon
	test -f run/quillon.log_settings.json || printf '%s\n' '{"LogFolderPath":".","LoggingLevel":2}' > run/quillon.log_settings.json
	cd run && exec ./quillon -v

test: build
	cd build && ctest --output-on-failure -j $(JOBS)

asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer build into build-tsan/; TSAN_LABEL=<area> builds and runs only that area's tests.
TSAN_LABEL ?=
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS) $(if $(TSAN_LABEL),--target quillon_$(TSAN_LABEL)_tests)
	cd build-tsan && ctest --output-on-failure -j $(JOBS) $(if $(TSAN_LABEL),-L $(TSAN_LABEL))

bench: build
	@set -e; for b in build/bench/*_bench; do echo "== $$b"; $$b; done

# libFuzzer with AddressSanitizer and UBSan, bounded by FUZZ_RUNS; new inputs go to build-fuzz/corpus.
FUZZ_RUNS ?= 30000
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_FUZZ=ON \
		-DQUILLON_SANITIZE=address,undefined -DQUILLON_WERROR=OFF -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target json_parser_fuzz media_codec_params_fuzz codecs_opus_fuzz codecs_mpeg_decoder_fuzz codecs_compressed_pcm_fuzz codecs_stream_decoder_fuzz codecs_g726_fuzz rtpio_reorder_fuzz config_records_fuzz items_fuzz mediafiles_file_fuzz
	mkdir -p build-fuzz/corpus/json build-fuzz/corpus/media_codec_params build-fuzz/corpus/codecs_opus build-fuzz/corpus/codecs_mpeg_decoder build-fuzz/corpus/codecs_compressed_pcm build-fuzz/corpus/codecs_stream_decoder build-fuzz/corpus/codecs_g726 build-fuzz/corpus/rtpio_reorder build-fuzz/corpus/config_records build-fuzz/corpus/items build-fuzz/corpus/mediafiles_file
	build-fuzz/fuzz/json_parser_fuzz -runs=$(FUZZ_RUNS) -max_total_time=60 -max_len=4096 -timeout=10 build-fuzz/corpus/json fuzz/corpus/json
	build-fuzz/fuzz/media_codec_params_fuzz -runs=$(FUZZ_RUNS) -max_total_time=60 -max_len=4096 -timeout=10 build-fuzz/corpus/media_codec_params fuzz/corpus/media_codec_params
	build-fuzz/fuzz/codecs_opus_fuzz -runs=$(FUZZ_RUNS) -max_total_time=60 -max_len=1506 -timeout=10 build-fuzz/corpus/codecs_opus fuzz/corpus/codecs_opus
	build-fuzz/fuzz/codecs_mpeg_decoder_fuzz -runs=$(FUZZ_RUNS) -max_total_time=60 -max_len=4096 -timeout=10 build-fuzz/corpus/codecs_mpeg_decoder fuzz/corpus/codecs_mpeg_decoder
	build-fuzz/fuzz/codecs_compressed_pcm_fuzz -runs=$(FUZZ_RUNS) -max_total_time=60 -max_len=4096 -timeout=10 build-fuzz/corpus/codecs_compressed_pcm fuzz/corpus/codecs_compressed_pcm
	build-fuzz/fuzz/codecs_stream_decoder_fuzz -runs=$(FUZZ_RUNS) -max_total_time=60 -max_len=8192 -timeout=10 build-fuzz/corpus/codecs_stream_decoder fuzz/corpus/codecs_mpeg_decoder
	build-fuzz/fuzz/codecs_g726_fuzz -runs=$(FUZZ_RUNS) -max_total_time=60 -max_len=4096 -timeout=10 build-fuzz/corpus/codecs_g726 fuzz/corpus/codecs_g726
	build-fuzz/fuzz/rtpio_reorder_fuzz -runs=$(FUZZ_RUNS) -max_total_time=60 -max_len=16384 -timeout=10 build-fuzz/corpus/rtpio_reorder fuzz/corpus/rtpio_reorder
	build-fuzz/fuzz/config_records_fuzz -runs=$(FUZZ_RUNS) -max_total_time=60 -max_len=4096 -timeout=10 build-fuzz/corpus/config_records fuzz/corpus/config_records
	build-fuzz/fuzz/items_fuzz -runs=$(FUZZ_RUNS) -max_total_time=60 -max_len=4096 -timeout=10 build-fuzz/corpus/items fuzz/corpus/items
	for f in "-b 8 -e unsigned-integer -c 1" "-b 16 -c 2" "-b 24 -c 6" "-b 32 -e floating-point -c 1" "-b 64 -e floating-point -c 2"; do \
		sox -q -r 8000 $$f -n -r 8000 $$f build-fuzz/corpus/mediafiles_file/sox-$$(echo $$f | tr -d ' -').wav synth 200s sine 300; done
	build-fuzz/fuzz/mediafiles_file_fuzz -runs=$(FUZZ_RUNS) -max_total_time=60 -max_len=8192 -timeout=10 build-fuzz/corpus/mediafiles_file fuzz/corpus/media_wave_header

clean:
	rm -rf build build-asan build-tsan build-fuzz
