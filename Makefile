# Thin wrapper: installs what is missing, builds with CMake, runs tests, benchmarks and the demo.
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps build guest guest-package install deb tsan asan fuzz-build fuzz test check demo bench bench-side clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The guests for the end-to-end tests and the demo (guest/build.sh): Debian's kernel and initramfs
# images, made once and kept in $(BUILD)/guest; the first time fetches the kernel's package.
guest: build
	cmake --build $(BUILD) --target guest-image

# Installs what the build made: programs into $(PREFIX)/bin and sbin, manual pages, the README and
# the examples into $(PREFIX)/share; DESTDIR (a staging root) is honoured.
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The Debian packages plorat and plorat-guest, built with dpkg-buildpackage from debian/ in a copy
# of the sources, into $(BUILD)/deb/ (checked with lintian).
deb: deps
	bash scripts/make-deb.sh $(BUILD)/deb $(JOBS)

# The console guest with the plorat-guest package unpacked into it instead of the build's producer,
# for the test that runs the package's service in a guest; in $(BUILD)/guest-package.
guest-package: guest deb
	cmake --build $(BUILD) --target guest-package-image

# The sanitizer builds: -O1 with line tables only, which builds in half the time of -O2 -g and still
# names every frame of a report.
SAN_FLAGS = "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"

# The program once more with ThreadSanitizer, for the test that runs it with input and frames flowing,
# and the reliability tests of the threads and of the shutdown paths.
tsan: deps
	cmake -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo $(SAN_FLAGS) -DPLORAT_SANITIZE=thread
	cmake --build $(BUILD)-tsan -j $(JOBS) --target plorat plorat-producer reliability_thread_tests reliability_fault_tests

# The tests (with the programs they run) once more with AddressSanitizer and UndefinedBehaviorSanitizer.
asan: deps
	cmake -S . -B $(BUILD)-asan -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo $(SAN_FLAGS) \
		-DPLORAT_SANITIZE=address,undefined
	$(MAKE) -C $(BUILD)-asan/tests -j $(JOBS)

# The fuzz targets (libFuzzer, clang-14), with AddressSanitizer and UndefinedBehaviorSanitizer.
fuzz-build: deps
	cmake -S fuzz -B $(BUILD)-fuzz -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build $(BUILD)-fuzz -j $(JOBS)

# The fuzz targets side by side for FUZZ_SECONDS (figures in $(BUILD)-fuzz/fuzz-summary.txt); make
# test runs them for TEST_FUZZ_SECONDS.
FUZZ_SECONDS ?= 1200
TEST_FUZZ_SECONDS ?= 30
fuzz: fuzz-build
	bash fuzz/run.sh $(BUILD)-fuzz $(FUZZ_SECONDS)

# The sanitizers' settings for the test runs. A report (a leak included) fails the process that has
# it. Mesa's software driver stays loaded in every process of the run, so that LeakSanitizer can tell
# what it keeps (see tests/reliability/lsan.supp).
SWRAST := $(firstword $(wildcard /usr/lib/*/dri/swrast_dri.so))
ASAN_ENV = ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1 \
	LSAN_OPTIONS=suppressions=$(abspath tests/reliability/lsan.supp) \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 LD_PRELOAD=$(SWRAST)
TSAN_ENV = TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 suppressions=$(abspath tests/reliability/tsan.supp)"

# The plain run also runs the ThreadSanitizer viewer once, with frames and input flowing.
test: build guest deb guest-package tsan asan fuzz-build
	cd $(BUILD) && PLORAT_TSAN_BIN=$(abspath $(BUILD)-tsan)/plorat ctest --output-on-failure -j 2 --timeout 600
	cd $(BUILD)-asan && $(ASAN_ENV) ctest --output-on-failure -j 2 --timeout 600
	cd $(BUILD)-tsan && $(TSAN_ENV) ctest --output-on-failure -j 2 --timeout 600 -L tsan
	bash fuzz/run.sh $(BUILD)-fuzz $(TEST_FUZZ_SECONDS)

# The plain build's suite alone, for a quick loop while working (no sanitizer trees, no fuzzing; the
# test of the ThreadSanitizer viewer skips).
check: build guest deb guest-package
	cd $(BUILD) && ctest --output-on-failure -j 2 --timeout 600

demo: build guest
	bash demo/demo.sh

# Every benchmark, one table (also written to $(BUILD)/benchmarks.md).
bench: build
	BUILD=$(abspath $(BUILD)) bash bench/run.sh

# The side-by-side with remote-viewer alone (PLORAT_OLD_BIN=path adds an older viewer beside it,
# GUEST_PRODUCER_OLD=path an older guest producer on a second guest; see bench/side_by_side.sh).
bench-side: build
	BUILD=$(abspath $(BUILD)) BENCH_ONLY=side bash bench/run.sh

clean:
	rm -rf $(BUILD) $(BUILD)-tsan $(BUILD)-asan $(BUILD)-fuzz
