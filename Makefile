# One-line entry points for developers and CI.
#   make          install missing packages, configure and build
#   make test     the same, then run every test through CTest
#   make demo     the main job: two servers on 127.0.0.1, one sends a
#                 generated tree to the other (DEMO_SIZE=1G by default;
#                 DEMO_KEEP=1 keeps its files); needs root
#   make asan     build and test with AddressSanitizer + UBSan (build-asan/)
#   make tsan     build and test with ThreadSanitizer (build-tsan/)
#   make fuzz     build the libFuzzer targets with clang (build-fuzz/)

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

DEMO_SIZE ?= 1G
DEMO_KEEP ?=

.PHONY: all deps configure build test demo asan tsan fuzz clean

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DTW_WERROR=ON $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Builds only the executable: the demo needs nothing else.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target tidewheel
	scripts/demo/demo.sh --size $(DEMO_SIZE) --tidewheel $(BUILD)/tidewheel $(if $(filter 1,$(DEMO_KEEP)),--keep)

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
