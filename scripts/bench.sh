#!/usr/bin/env bash
# Builds optimised (-O2, as shipped) and runs every benchmark. Benchmarks that need an X server start their own.
# `scripts/bench.sh --link` runs only the table of sealing and file transfer against openssl and socat.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEMBRIX_GUI=OFF >/dev/null
ninja -C build-bench -j"$(nproc)"
# Benchmarks that start the devtools server or the programs find them in this build.
export TEMBRIX_BUILD_DIR="$here/build-bench" TEMBRIX_SOURCE_DIR="$here"
if [ "${1:-}" = "--link" ]; then
  exec bench/transfer/link_speed.sh build-bench
fi
for bench in build-bench/bench/*/*_bench; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench" --benchmark_min_time=0.2 "$@"
done
for script in bench/*/*.sh; do
  [ -x "$script" ] || continue
  echo "== $script"
  "$script" build-bench
done
