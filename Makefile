# Thin wrapper: installs what is missing, builds with CMake, runs tests, benchmarks and the demo.
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps build tsan test demo bench clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The program once more with ThreadSanitizer, for the test that runs it with input and frames flowing.
tsan: deps
	cmake -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLORAT_SANITIZE=thread
	cmake --build $(BUILD)-tsan -j $(JOBS) --target plorat

test: build tsan
	cd $(BUILD) && PLORAT_TSAN_BIN=$(abspath $(BUILD)-tsan)/plorat ctest --output-on-failure -j 2 --timeout 600

demo: build
	bash demo/demo.sh

# Every benchmark, one table (also written to $(BUILD)/benchmarks.md).
bench: build
	BUILD=$(abspath $(BUILD)) bash bench/run.sh

clean:
	rm -rf $(BUILD) $(BUILD)-tsan
