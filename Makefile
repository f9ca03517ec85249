# make run   — set up, build and run the host
# make test  — set up, build with AddressSanitizer and UndefinedBehaviorSanitizer, run every test
# make fuzz  — run each fuzz target for FUZZ_SECONDS (default 300)
# make bench — build optimised and run the benchmarks
# make web-types — write the web client's generated web/src/proto.gen.ts again

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 300
FUZZ_SHORT ?= 20
CMAKE_FLAGS ?=

.PHONY: setup run test fuzz fuzz-short bench build-release build-asan build-fuzz build-tsa web-types clean

setup:
	@bash scripts/setup.sh

build-release: setup
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@ninja -C build/release -j $(JOBS)

build-asan: setup
	@cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@ninja -C build/asan -j $(JOBS)

# Writes web/src/proto.gen.ts again from the method table and its records (the
# build fails while the committed one is out of date).
web-types: setup
	@cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@ninja -C build/asan -j $(JOBS) web_types

# clang's lock analysis over every library: a guarded field touched without its
# mutex fails the build, and so does a bare std::mutex the analysis cannot see.
build-tsa: setup
	@! grep -rnE 'std::(mutex|lock_guard|unique_lock|scoped_lock)\b' src --include='*.cpp' --include='*.hpp' \
	  --exclude='*_test.cpp' --exclude='*_test.hpp' --exclude=sync.hpp \
	  || { echo "shared state takes base::Mutex and base::Lock (lib/base/sync.hpp)"; exit 1; }
	@! clang++ -std=c++2b -fsyntax-only -Wthread-safety -Werror=thread-safety -Isrc tests/tsa/unguarded.cpp 2>/dev/null \
	  || { echo "clang's lock analysis let tests/tsa/unguarded.cpp through"; exit 1; }
	@CC=clang CXX=clang++ cmake -S . -B build/tsa -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_THREAD_SAFETY=ON -DQM_BUILD_WEBUI=OFF >/dev/null
	@ninja -C build/tsa -j $(JOBS)

build-fuzz: setup
	@CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_FUZZ=ON -DQM_BUILD_WEBUI=OFF >/dev/null
	@ninja -C build/fuzz -j $(JOBS) fuzzers

run: build-release
	@exec build/release/src/cmd/quillmere/quillmere serve

test: build-asan
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build/asan -j $(JOBS) --output-on-failure --timeout 900
	@$(MAKE) --no-print-directory build-tsa
	@$(MAKE) --no-print-directory fuzz-short

fuzz-short: build-fuzz
	@bash scripts/fuzz.sh build/fuzz $(FUZZ_SHORT)

fuzz: build-fuzz
	@bash scripts/fuzz.sh build/fuzz $(FUZZ_SECONDS)

bench: build-release
	@bash scripts/bench.sh build/release

clean:
	rm -rf build
