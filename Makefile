# One-line entry points for developers and CI.
#   make          install missing packages, configure and build
#   make test     the same, then run every test through CTest
#   make asan     build and test with AddressSanitizer + UBSan (build-asan/)
#   make tsan     build and test with ThreadSanitizer (build-tsan/)

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test asan tsan clean

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DTW_WERROR=ON $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DTW_SANITIZE=address -DTW_BUILD_BENCH=OFF"

tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DTW_SANITIZE=thread -DTW_BUILD_BENCH=OFF"

clean:
	rm -rf build build-asan build-tsan
