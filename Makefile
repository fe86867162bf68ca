# SPDX-License-Identifier: GPL-3.0-or-later
# Developer entry points. Each target installs what is missing first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
GENERATOR := -G Ninja
CMAKE_COMMON := $(GENERATOR) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
# Lets ccache share objects between checkouts of the same tree.
export CCACHE_BASEDIR := $(abspath $(CURDIR)/..)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps build release run test bench test-asan test-tsan fuzz-build fuzz fuzz-smoke fuzz-check package gates format clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build -j $(JOBS)

release:
	@scripts/install-deps --run
	@cmake -S . -B build-release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DQUILLERY_BUILD_TESTS=OFF >/dev/null
	@cmake --build build-release -j $(JOBS)

run: release
	./build-release/app/quillery

test: build
	@cd build && status=0; QT_QPA_PLATFORM=offscreen ctest --output-on-failure --timeout 600 \
	  -j $(JOBS) --output-junit ctest-results.xml || status=$$?; \
	  ../scripts/skipped-tests ctest-results.xml; exit $$status

bench: deps
	@cmake -S . -B build-release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DQUILLERY_BUILD_TESTS=OFF \
	  -DQUILLERY_BENCH=ON >/dev/null
	@cmake --build build-release -j $(JOBS)
	bench/run-all build-release

test-asan: deps
	@cmake -S . -B build-asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DQUILLERY_SANITIZE=address >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure --timeout 600 -j $(JOBS)

test-tsan: deps
	@cmake -S . -B build-tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DQUILLERY_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	cd build-tsan && QT_QPA_PLATFORM=offscreen TSAN_OPTIONS=halt_on_error=1:suppressions=$(CURDIR)/tests/tsan.supp ctest --output-on-failure --timeout 600 -j $(JOBS) -L tsan

# Fuzzing: clang with libFuzzer, ASan and UBSan over the whole core and the Qt half (no tests;
# FUZZ_UI=OFF leaves out the Qt half and its thumbnail decoder).
# FUZZ_SECONDS per program, FUZZ_JOBS programs at once; FUZZ_NAMES picks some (e.g. "epub pdf").
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= 1
FUZZ_NAMES ?=
FUZZ_UI ?= ON
fuzz-build:
	@scripts/install-deps --fuzz
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUILLERY_FUZZ=ON -DQUILLERY_BUILD_TESTS=OFF -DQUILLERY_BUILD_UI=$(FUZZ_UI) >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target quillery_fuzzers

fuzz: fuzz-build
	FUZZ_JOBS=$(FUZZ_JOBS) fuzz/run.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_NAMES)

fuzz-smoke: fuzz-build
	FUZZ_JOBS=$(FUZZ_JOBS) fuzz/run.sh build-fuzz 5 $(FUZZ_NAMES)

# Every fuzzer built and run once over its seeds, no mutation: the same outcome on every run.
fuzz-check: fuzz-build
	FUZZ_JOBS=$(FUZZ_JOBS) fuzz/run.sh build-fuzz 0 $(FUZZ_NAMES)

# The Debian package, built with Debian's hardening flags and checked with lintian.
package:
	@scripts/install-deps --package
	@export DEB_BUILD_MAINT_OPTIONS=hardening=+all; \
	  cmake -S . -B build-package $(GENERATOR) -DCMAKE_BUILD_TYPE=None -DQUILLERY_BUILD_TESTS=OFF \
	  -DQUILLERY_SOURCE_TREE_FALLBACK=OFF -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_C_FLAGS="$$(dpkg-buildflags --get CFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" >/dev/null
	@cmake --build build-package -j $(JOBS)
	@cd build-package && rm -f quillery_*.deb && cpack -G DEB >/dev/null
	lintian --fail-on error --suppress-tags-from-file scripts/lintian-accepted build-package/quillery_*.deb

# The house rules, beside make test: licence lines, the layering, the format, a build of
# everything (tests and benchmarks too) in which a warning is an error, the calls of its
# libraries read against the layering, and clang-tidy's checks (.clang-tidy) over the
# programs' code.
gates:
	@scripts/install-deps --gates
	scripts/spdx
	scripts/check-layering
	scripts/check-format
	@cmake -S . -B build-gates $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DQUILLERY_WERROR=ON \
	  -DQUILLERY_BENCH=ON >/dev/null
	cmake --build build-gates -j $(JOBS)
	scripts/check-link-layering build-gates
	run-clang-tidy -p build-gates -quiet -j $(JOBS) -extra-arg=-Wno-unknown-warning-option \
	  '$(CURDIR)/(text|catalog|imaging|import|browse|edit|reports|toolkit|app|cli)/' >build-gates/tidy.log 2>&1 \
	  || { grep -E 'warning:|error:' build-gates/tidy.log; exit 1; }

format:
	@scripts/install-deps --gates
	scripts/check-format --apply

clean:
	rm -rf build build-release build-asan build-tsan build-fuzz build-package build-gates
