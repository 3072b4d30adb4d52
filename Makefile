# SPDX-License-Identifier: BSD-3-Clause
# Entry points for people and CI. Every target installs what it needs first.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 300
FUZZ_WORKERS ?= 1
MEMCHECK_BUILD ?= build-memcheck
PREFIX ?= /usr/local

.PHONY: deps build test demo install bench fuzz memcheck clean

deps:
	@./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	./scripts/demo $(BUILD)

# chdiso and chd, their man pages, the library (shared and static), its headers, chd.pc, the
# CMake package and the docs under $(PREFIX); DESTDIR, when set, is put in front of every path.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# Conversion benchmarks (never part of `test` or CI): Release build with CHD_BENCH in
# $(BENCH_BUILD); generated images are cached in $(BENCH_BUILD)/bench-data. See bench/README.md.
bench:
	@./scripts/install-deps hyperfine espeak-ng sox jq
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DCHD_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target chdiso chd_make_image chd_bench_baseline chd_micro_bench
	./bench/run-bench $(BENCH_BUILD)

# Every fuzz target for $(FUZZ_SECONDS) seconds (all at once, $(FUZZ_WORKERS) processes each),
# built with clang, libFuzzer and the sanitizers in $(FUZZ_BUILD). See fuzz/run.
fuzz:
	@./scripts/install-deps clang
	@./scripts/install-deps libclang-rt-$$(clang -dumpversion | cut -d. -f1)-dev
	./fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_WORKERS)

# The whole test suite under valgrind memcheck, the converter runs of the end-to-end tests
# included; any error or leak fails. See scripts/memcheck.
memcheck: deps
	cmake -S . -B $(MEMCHECK_BUILD) -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(MEMCHECK_BUILD) -j $(JOBS)
	./scripts/memcheck $(MEMCHECK_BUILD) $(JOBS)

clean:
	rm -rf $(BUILD)
