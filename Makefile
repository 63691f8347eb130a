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
# run/quillon.logs/, the edit folder run/storage-edit/ and, when missing, the TLS files of its default
# listeners (scripts/make-dev-certs), and runs it in the foreground with its records on the console;
# Ctrl-C stops it.
run: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target quillon
	mkdir -p run/storage-edit
	cp build/app/quillon run/quillon.new && mv -f run/quillon.new run/quillon
	@bash scripts/make-dev-certs run
	test -f run/quillon.log_settings.json || printf '%s\n' '{"LogFolderPath":".","LoggingLevel":2}' > run/quillon.log_settings.json
	cd run && exec ./quillon -v

# A test that fails gets one more run at the end (scripts/run-ctest), so that a timing slip on a loaded
# machine is seen for what it is: the run names every test that passed only on its second run and fails
# unless each has its line in tests/second_run_allowed.txt; a test that fails twice fails make test.
test: build
	cd build && bash ../scripts/run-ctest -j $(JOBS)

# The sanitizer runs give a failing test one more run too, but a sanitizer's report in the output of either
# run fails the run even when the second run passed: a race seen once is a race.
asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && bash ../scripts/run-ctest --sanitizer 'ERROR: AddressSanitizer\|runtime error:' -j $(JOBS)

# ThreadSanitizer build into build-tsan/; TSAN_LABEL=<area> builds and runs only that area's tests.
TSAN_LABEL ?=
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS) $(if $(TSAN_LABEL),--target quillon_$(TSAN_LABEL)_tests)
	cd build-tsan && bash ../scripts/run-ctest --sanitizer 'WARNING: ThreadSanitizer' -j $(JOBS) $(if $(TSAN_LABEL),-L $(TSAN_LABEL))

bench: build
	@set -e; for b in build/bench/*_bench; do echo "== $$b"; $$b; done

# libFuzzer with AddressSanitizer and UBSan: builds every fuzz/<topic>_fuzz.cpp and runs each for
# FUZZ_SECONDS, starting from the seeds in fuzz/corpus/<topic> when that folder exists and with the extra
# libFuzzer flags in fuzz/<topic>.options when that file exists; inputs it finds go to
# build-fuzz/corpus/<topic>. FUZZ_TARGETS=<topic ...> runs only those.
FUZZ_SECONDS ?= 20
FUZZ_TARGETS ?= $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp))
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_FUZZ=ON \
		-DQUILLON_SANITIZE=address,undefined -DQUILLON_WERROR=OFF -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target quillon_fuzzers
	@set -e; for topic in $(FUZZ_TARGETS); do \
		mkdir -p build-fuzz/corpus/$$topic; \
		seeds=; if [ -d fuzz/corpus/$$topic ]; then seeds=fuzz/corpus/$$topic; fi; \
		options=; if [ -f fuzz/$$topic.options ]; then options=$$(cat fuzz/$$topic.options); fi; \
		echo "== fuzz $$topic for $(FUZZ_SECONDS) s $$options"; \
		build-fuzz/fuzz/$${topic}_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 -print_final_stats=1 \
			$$options build-fuzz/corpus/$$topic $$seeds; \
	done

clean:
	rm -rf build build-asan build-tsan build-fuzz
