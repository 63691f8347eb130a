# Thin wrapper over CMake; see README.md.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps test asan tsan bench build clean

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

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

clean:
	rm -rf build build-asan build-tsan
