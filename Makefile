# The two commands of the README: `make run` and `make test`. Both install the
# Debian packages the build needs when any is missing. `make interop` also
# installs the peers it runs evik-rtp against.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all deps build asan tsan test test-build test-asan run bench fuzz fuzz-build install clean \
	interop format-check format

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

asan: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DEVIK_SANITIZE=ON \
		-DEVIK_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j$(JOBS)

# ThreadSanitizer builds only what the tests of loops on several threads need.
tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DEVIK_TSAN=ON \
		-DEVIK_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(TSAN_BUILD) -j$(JOBS) --target netif_threads_tests

test-build: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

test-asan: asan
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS)

# The layout of every source first, then both builds and every suite in each,
# and the threaded tests under ThreadSanitizer; last, the fuzz targets are
# built with clang and each runs a few seconds over its seed corpus, so they
# keep building.
test: format-check build asan tsan
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS)
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -j$(JOBS) -R '^KvrtpThreads\.'
	@scripts/fuzz-smoke $(FUZZ_BUILD)

# evik-rtp against GStreamer's rtpbin and ffmpeg on loopback, read back with
# tshark, a minute-long call between two evik-rtp processes and a day-long call
# on the simulated clock (the suites a plain ctest leaves out): about 3 minutes.
interop: build
	@scripts/install-deps --interop
	@scripts/interop/run-interop $(BUILD)

# Every C and C++ source laid out as .clang-format says; `make format` lays
# them out so.
format-check: deps
	@scripts/format-check

format: deps
	@scripts/format-check --fix

run: build
	$(BUILD)/tools/evik-rtp/evik-rtp demo

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

fuzz-build: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DEVIK_FUZZ=ON -DEVIK_BUILD_TESTS=OFF -DEVIK_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j$(JOBS)

fuzz: fuzz-build
	@scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
