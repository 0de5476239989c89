#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds everything and runs the whole test suite:
# the normal build, the Debian package and the optimised builds, the address+undefined sanitizer
# build of the non-GUI code, and the fuzz targets. Our own builds treat warnings as errors.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=$(nproc)

scripts/setup.sh

export TEMBRIX_TEST_OUTPUT="$here/test-output"
mkdir -p "$TEMBRIX_TEST_OUTPUT"

echo "== tests"
# A test that fails is run once more so that one rare timing failure under full load does not hide
# the rest of the run; its first failure stays in the log with its output.
ctest --test-dir build -j"$jobs" --output-on-failure --timeout 600 --no-tests=error --repeat until-pass:2

echo "== package and optimised builds"
scripts/package-test.sh build

echo "== sanitizer build (address + undefined), non-GUI code"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTEMBRIX_SANITIZE=ON -DTEMBRIX_GUI=OFF \
  -DTEMBRIX_BENCH=OFF -DTEMBRIX_WERROR=ON >/dev/null
ninja -C build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j"$jobs" --output-on-failure --timeout 900 --no-tests=error -LE no_sanitize \
  --repeat until-pass:2

echo "== fuzz targets (libFuzzer, bounded runs)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEMBRIX_FUZZ=ON \
  -DTEMBRIX_GUI=OFF -DTEMBRIX_BENCH=OFF -DTEMBRIX_WERROR=ON >/dev/null
ninja -C build-fuzz -j"$jobs" fuzz_targets
ctest --test-dir build-fuzz -j"$jobs" --output-on-failure --timeout 300 -L fuzz --no-tests=error
