# Thin wrapper over CMake; see README.md.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps test asan bench build clean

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

bench: build
	@set -e; for b in build/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build build-asan
