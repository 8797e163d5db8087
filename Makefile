# make run  - set up, build (Release) and start the service on port 8003
# make test - set up, build and run every test suite: unit, service,
#             black-box, faults and load, Windows layer under wine, browser,
#             the sanitizer runs and a short run of every fuzz target
# make bench - set up, build and print the benchmark figures
# make windows - cross-build mirevo.exe (build/windows/PKG; its libraries are
#             cached in ~/.cache/mirevo) and run its tests under wine
# make fuzz  - run every fuzz target for FUZZ_SECONDS each (make fuzz FUZZ_SECONDS=60)
# make test-asan, make test-tsan - one sanitizer run alone
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# The sanitizer and fuzzing builds, each a folder of its own.
ASAN_BUILD ?= build-asan-ci
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
WINDOWS_BUILD ?= $(BUILD)/windows
TEST_FUZZ_SECONDS ?= 15
FUZZ_SECONDS ?= 300

.PHONY: all setup build run test test-asan test-tsan fuzz bench windows clean

all: build

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/mirevo

test: build
	@ASAN_BUILD=$(ASAN_BUILD) TSAN_BUILD=$(TSAN_BUILD) FUZZ_BUILD=$(FUZZ_BUILD) \
	  FUZZ_SECONDS=$(TEST_FUZZ_SECONDS) scripts/run-tests $(BUILD)

test-asan: setup
	@scripts/run-sanitized-tests asan $(ASAN_BUILD)

test-tsan: setup
	@scripts/run-sanitized-tests tsan $(TSAN_BUILD)

fuzz: setup
	@scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: build
	@scripts/run-benchmarks $(BUILD)

# The Linux build gives the tests' Square fake and port holder.
windows: build
	@sh tests/windows/run.sh $(BUILD) $(WINDOWS_BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
