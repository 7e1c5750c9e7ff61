# Developer entry points. `make test` and `make run` install dependencies first.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
BENCH_BUILD ?= build-release
INSTALL_BUILD ?= build-install
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
# Most tests spend their time waiting on sockets, timers and child processes, not on a core: two
# per core halve the suite's wall time on 2 cores (184 → 101 s) and leave its results unchanged.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
export CCACHE_SLOPPINESS = pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: all deps configure build test run install uninstall asan tsan fuzz bench format clean

all: build

deps:
	@scripts/install-deps.sh

# The Debug build that `make test` and `make run` use compiles with clang 19: on this code (Asio
# coroutines throughout) it takes about a third less CPU time than g++ 12, which stays the compiler
# of the sanitizer and benchmark builds; the Release tree that `make install` ships is clang 19's
# as well (below). A folder configured before keeps its compiler.
DEBUG_CC ?= clang-19
DEBUG_CXX ?= clang++-19
$(BUILD)/build.ninja:
	CC=$(DEBUG_CC) CXX=$(DEBUG_CXX) cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# CTest, then the page tests (node's test runner driving Debian's chromium through playwright-core
# against the development shell of this build).
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS) --timeout 300 --repeat until-pass:2
	TW_BUILD_DIR=$(BUILD) npm run --silent test:page

run: build
	$(BUILD)/cli/tarnwick-cli serve-headless --hub-mode direct

# The Release programs, compiled by the same clang 19 as the Debug build that `make test` tests, and
# installed under $(PREFIX) (DESTDIR honoured): programs in bin, the project's libraries in
# lib/tarnwick (found by a run path relative to the programs), the desktop entry and icons, the
# systemd units. `make uninstall` removes exactly what the last install wrote. Building this
# Release tree as well in CI would cost about 16 CPU-minutes (945 CPU-s measured for the three
# programs with a cold cache), some 8 minutes more on a 2-core runner already near its 20; so CI
# tests the same compiler's Debug build, and the install rules on it (CTest install_tree).
# Configured at every install, so the prefix compiled into the programs' hints is this one.
install:
	CC=$(DEBUG_CC) CXX=$(DEBUG_CXX) cmake -S . -B $(INSTALL_BUILD) -G Ninja \
	  -DCMAKE_BUILD_TYPE=Release -DTARNWICK_SHARED_LIBS=ON -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(INSTALL_BUILD) -j $(JOBS) --target tarnwickd tarnwick-cli tarnwick-app tarnwick-icons
	DESTDIR=$(DESTDIR) cmake --install $(INSTALL_BUILD) --prefix $(PREFIX)

uninstall:
	DESTDIR=$(DESTDIR) cmake -DMANIFEST=$(abspath $(INSTALL_BUILD))/install_manifest.txt -P cmake/uninstall.cmake

asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_ASAN=ON -DTARNWICK_PCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$(CURDIR)/scripts/ubsan.supp \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) --timeout 600

# The transport's, the engine's and the engine's callers' test programs under ThreadSanitizer; any
# report fails the test that made it. scripts/tsan.supp says what is left out, and why.
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_TSAN=ON -DTARNWICK_PCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target tsan_tests tarnwickd tarnwick-cli tarnwick-test-hub
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) --timeout 900 \
	  -L '^(base|transport|engine|app_lib|daemon|cli)$$'

fuzz:
	@scripts/install-deps.sh --fuzz
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DTARNWICK_FUZZ=ON -DTARNWICK_PCH=OFF \
	  -DCMAKE_CXX_FLAGS="-D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined"
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	@echo "Each fuzz target with its seeds (the seeds are remade with"
	@echo "TW_FUZZ_SEEDS_OUT=\$$PWD ctest --test-dir $(BUILD) -R 'Fuzz'):"
	@scripts/fuzz-commands $(FUZZ_BUILD)

# Every benchmark in turn, each within BENCH_TIMEOUT seconds (the slowest, the admission floods and
# the transfers, take a few minutes): one that misses a bound it states, fails or hangs is named
# at the end, and the others still run. A hung one is ended with its children (timeout's SIGTERM
# to its process group, SIGKILL 30 s later).
BENCH_TIMEOUT ?= 1200
bench: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@failed=""; \
	run() { name=$$1; shift; echo "== $$name"; \
	  timeout --kill-after=30 $(BENCH_TIMEOUT) "$$@"; status=$$?; \
	  if [ $$status -eq 124 ] || [ $$status -eq 137 ]; then \
	    echo "$$name: no end within $(BENCH_TIMEOUT) s, stopped"; failed="$$failed $$name(hung)"; \
	  elif [ $$status -ne 0 ]; then failed="$$failed $$name"; fi; }; \
	for b in $(BENCH_BUILD)/bench/*_bench; do \
	  run $$b $$b --benchmark_min_time=0.2; \
	done; \
	for p in frames idle terminal_ctrlc; do \
	  run bench/page_$${p}_bench.mjs env TW_BUILD_DIR=$(BENCH_BUILD) node bench/page_$${p}_bench.mjs; \
	done; \
	if [ -n "$$failed" ]; then echo "benchmarks that failed:$$failed"; exit 1; fi

format:
	find base protocol crypto storage transport media input services engine daemon cli app bench tests \
	  -name '*.[ch]pp' 2>/dev/null | xargs -r clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) $(INSTALL_BUILD)
