# make run  - set up, build (Release) and start the service on port 8003
# make test - set up, build and run every test suite: unit, service,
#             black-box, faults and load, the program built with Unix
#             Makefiles, Windows layer under wine, browser, the sanitizer
#             runs and a short run of every fuzz target
# make bench - set up, build and print the benchmark figures (also in build/bench-report.md)
# make windows - cross-build mirevo.exe (build/windows/PKG; its libraries are
#             cached in ~/.cache/mirevo) and run its tests under wine
# make fuzz  - run every fuzz target for FUZZ_SECONDS each (make fuzz FUZZ_SECONDS=60)
# make test-asan, make test-tsan - one sanitizer run alone
#
# Every build is a preset of CMakePresets.json in build/<preset>: release
# here, asan, tsan and fuzz through the scripts.
BUILD := build/release
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
TEST_FUZZ_SECONDS ?= 15
FUZZ_SECONDS ?= 300

.PHONY: all setup build run test test-asan test-tsan fuzz bench windows clean

all: build

setup:
	@scripts/setup

build: setup
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

run: build
	$(BUILD)/mirevo

test: build
	@FUZZ_SECONDS=$(TEST_FUZZ_SECONDS) scripts/run-tests $(BUILD)

test-asan: setup
	@scripts/run-sanitized-tests asan

test-tsan: setup
	@scripts/run-sanitized-tests tsan

fuzz: setup
	@scripts/run-fuzzers $(FUZZ_SECONDS)

bench: build
	@BENCH_REPORT=build/bench-report.md scripts/run-benchmarks $(BUILD)

# The Linux build gives the tests' Square fake and port holder.
windows: build
	@sh tests/windows/run.sh $(BUILD) build/windows

clean:
	rm -rf build
