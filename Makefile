# One-line entry points for developers and CI.
#   make          install missing packages, configure and build
#   make test     the same, then run every test through CTest
#   make asan     build and test with AddressSanitizer + UBSan (build-asan/)
#   make tsan     build and test with ThreadSanitizer (build-tsan/)
#   make fuzz     build the libFuzzer targets with clang (build-fuzz/)

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test asan tsan fuzz clean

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

# libFuzzer targets with clang in build-fuzz/ (not part of make test).
fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DTW_FUZZ=ON -DTW_WERROR=OFF -DTW_BUILD_TESTS=OFF -DTW_BUILD_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS)

clean:
	rm -rf build build-asan build-tsan build-fuzz
