# The user-facing commands. Each target installs and builds what it needs
# first, so every one of them works alone on a fresh machine.

PYTHON   := /usr/bin/python3
JOBS     ?= 2
BUILD    := build
ASAN     := build-asan
BENCHDIR := build-bench
FUZZDIR  := build-fuzz
FUZZTIME ?= 60
CMAKE_PY := -DPython_EXECUTABLE=$(PYTHON)
ASAN_FLAGS := -O1 -g1 -DNDEBUG

.PHONY: deps configure build module check test test-core test-py test-asan demo bench fuzz

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_PY)

# Everything: the core library, the core tests and the module.
build: configure
	cmake --build $(BUILD) -j$(JOBS)

# The core library and the module varnel_py, without the core tests.
module: configure
	cmake --build $(BUILD) -j$(JOBS) --target varnel_py

# make test compiles the core tests once, for the sanitizer build, and runs
# them there; make test-core runs them in the Release build.
test: check test-py test-asan

# Source checks that need no build: formatting, and includes that follow
# the layers of ARCHITECTURE.md.
check: deps
	scripts/check-format
	scripts/check-layers

test-core: configure
	cmake --build $(BUILD) -j$(JOBS) --target varnel_core_tests
	$(BUILD)/varnel_core_tests --gtest_brief=1

test-py: module
	PYTHONPATH=$(BUILD)/python $(PYTHON) -m pytest -q tests

# The core tests under AddressSanitizer and UndefinedBehaviorSanitizer. -O1
# and line tables only (-g1) build in half the time of -O2 -g and still name
# file and line in every report.
test-asan: deps
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(ASAN_FLAGS)" -DVARNEL_SANITIZE=ON -DVARNEL_PYTHON=OFF
	cmake --build $(ASAN) -j$(JOBS) --target varnel_core_tests
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(ASAN)/varnel_core_tests --gtest_brief=1

demo: module
	PYTHONPATH=$(BUILD)/python $(PYTHON) examples/quickstart.py
	PYTHONPATH=$(BUILD)/python $(PYTHON) examples/load_store.py
	PYTHONPATH=$(BUILD)/python $(PYTHON) examples/local_store.py
	PYTHONPATH=$(BUILD)/python $(PYTHON) examples/query_round_trip.py

bench: deps
	cmake -S . -B $(BENCHDIR) -DCMAKE_BUILD_TYPE=Release -DVARNEL_BENCH=ON -DVARNEL_TESTS=OFF $(CMAKE_PY)
	cmake --build $(BENCHDIR) -j$(JOBS)
	$(BENCHDIR)/varnel_core_bench
	for f in bench/*.py; do PYTHONPATH=$(BENCHDIR)/python $(PYTHON) $$f || exit 1; done

# The libFuzzer targets under fuzz/, built with clang and AddressSanitizer,
# each run for $(FUZZTIME) seconds. The converter target embeds the
# interpreter of $(PYTHON).
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZDIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_FUZZ=ON -DVARNEL_PYTHON=OFF -DVARNEL_TESTS=OFF $(CMAKE_PY)
	cmake --build $(FUZZDIR) -j$(JOBS)
	fuzz/run $(FUZZDIR) $(FUZZTIME)
