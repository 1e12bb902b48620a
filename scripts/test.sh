#!/usr/bin/env bash
# Installs what is needed, builds and runs every test:
#  - the unit and host tests with -Werror under AddressSanitizer and UndefinedBehaviorSanitizer,
#  - a plain release build of the program and a short smoke run of the benchmarks,
#  - the unit tests on a big-endian, a 32-bit and the field's machine (32-bit big-endian
#    MIPS) under emulation (when set up),
#  - every fuzz target built with clang and run for a short while on its seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc)

bash scripts/install-deps.sh

echo "== sanitizer build and tests"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVANU_WERROR=ON -DVANU_SANITIZE=ON -DVANU_BENCHMARKS=OFF >/dev/null
cmake --build build/sanitize -j"$JOBS"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/sanitize -j"$JOBS" --output-on-failure --timeout 300

echo "== release build and benchmark smoke run"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVANU_WERROR=ON -DVANU_TESTS=OFF -DVANU_BENCHMARKS=ON >/dev/null
cmake --build build/release -j"$JOBS"
if [ -x build/release/benchmarks/vanu_benchmarks ]; then
  build/release/benchmarks/vanu_benchmarks --benchmark_min_time=0.01 >/dev/null
fi

if [ -x scripts/cross-test.sh ]; then
  for target in s390x armhf mips; do
    echo "== unit tests on $target"
    bash scripts/cross-test.sh "$target"
  done
fi
echo "== fuzz targets: build and smoke run"
bash scripts/fuzz.sh --smoke "${VANU_FUZZ_SMOKE_SECONDS:-20}"
echo "== all tests passed"
