#!/usr/bin/env bash
# Sets up, builds and runs every test: g++ under AddressSanitizer and UndefinedBehaviorSanitizer,
# a ThreadSanitizer pass over the whole suite, a warning-clean Release build with the main job, and a
# warning-clean clang build whose suite runs too, with short fuzz runs. A ctest call that runs no
# test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

JOBS=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== g++, AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
    -DKESTRO_WERROR=ON -DKESTRO_SANITIZE=address,undefined -DKESTRO_BENCH=OFF >/dev/null
cmake --build build/asan -j "$JOBS"
ctest --test-dir build/asan -j "$JOBS" --output-on-failure --timeout 300 --no-tests=error

echo "== g++, ThreadSanitizer (whole suite)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
    -DKESTRO_WERROR=ON -DKESTRO_SANITIZE=thread -DKESTRO_BENCH=OFF >/dev/null
cmake --build build/tsan -j "$JOBS"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build/tsan -j "$JOBS" --output-on-failure \
    --timeout 300 --no-tests=error

echo "== g++ Release, warnings as errors, the main job"
cmake -S . -B build/release-check -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
    -DKESTRO_WERROR=ON -DKESTRO_TESTS=OFF >/dev/null
cmake --build build/release-check -j "$JOBS"
./build/release-check/demo/kestro-demo >/dev/null

echo "== clang, AddressSanitizer + UndefinedBehaviorSanitizer, warnings as errors, benchmarks built, suite run, fuzzers run briefly"
cmake -S . -B build/clang -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DKESTRO_WERROR=ON -DKESTRO_SANITIZE=address,undefined -DKESTRO_FUZZ=ON >/dev/null
cmake --build build/clang -j "$JOBS"
ctest --test-dir build/clang -j "$JOBS" --output-on-failure --timeout 300 --no-tests=error
bash scripts/fuzz.sh build/clang "${KESTRO_FUZZ_SECONDS:-20}"
