#!/usr/bin/env bash
# Builds optimised (-O2, as shipped) and runs every benchmark, then prints the table of goals: each
# figure of the project beside its yardstick measured in the same run, and their ratio. Benchmarks
# that need an X server start their own. Arguments go to every Google Benchmark program.
# `scripts/bench.sh --link` runs only the table of sealing and file transfer against openssl and socat.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
# With the desktop application: its idle CPU use is one of the goals.
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEMBRIX_GUI=ON -DTEMBRIX_WERROR=ON >/dev/null
ninja -C build-bench -j"$(nproc)"
# Benchmarks that start the devtools server or the programs find them in this build.
export TEMBRIX_BUILD_DIR="$here/build-bench" TEMBRIX_SOURCE_DIR="$here"
if [ "${1:-}" = "--link" ]; then
  exec bench/transfer/link_speed.sh build-bench
fi
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

for bench in build-bench/bench/*/*_bench; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench" --benchmark_min_time=0.2 --benchmark_out="$results/$(basename "$bench").json" \
    --benchmark_out_format=json "$@"
done
for script in bench/*/*.sh; do
  [ -x "$script" ] || continue
  echo "== $script"
  "$script" build-bench
done

# CPU use of a desktop program, in % of one core, read from /proc over a fixed stretch once its
# window has settled; on a private Xvfb, with a private home so that no setting of this machine is
# read or written. Its children (the embedded agent) are not counted.
app_seconds=20
idle_cpu() {
  # Called as $(idle_cpu …), so it runs in a subshell of its own: its variables are not local, so
  # that the exit trap still sees them and ends the program and its Xvfb however the subshell ends.
  program=$1 xvfb="" pid=""
  home=$(mktemp -d)
  trap 'for p in $pid $xvfb; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$home"' EXIT
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$home/display" >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do
    [ -s "$home/display" ] && break
    sleep 0.1
  done
  display=":$(head -n 1 "$home/display")"
  DISPLAY=$display HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
    XDG_CACHE_HOME=$home/.cache XDG_RUNTIME_DIR=$home "$program" >/dev/null 2>&1 &
  pid=$!
  sleep 3
  before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  sleep "$app_seconds"
  after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  # Printed by a builtin: bash would exec a last external command in place of the subshell and
  # skip the exit trap.
  printf '%s' "$(awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" -v s="$app_seconds" \
    'BEGIN { printf "%.2f", 100 * ticks / hz / s }')"
}
echo "== idle application (${app_seconds} s each)"
app_figure=$(idle_cpu build-bench/cmd/agent/tembrix-remote)
app_anchor=$(idle_cpu build-bench/cmd/agent/app_still_probe)
echo "emblem animating ${app_figure} %, emblem held still ${app_anchor} %"

# One field of one benchmark's JSON result, or nothing when it did not run.
field() {
  local file="$results/$1.json"
  [ -f "$file" ] || return 0
  jq -r --arg name "$2" --arg key "$3" \
    '.benchmarks[] | select(.name == $name and (.error_occurred | not)) | .[$key] // empty' "$file" | head -n 1
}
row() {
  awk -v goal="$1" -v figure="$2" -v anchor="$3" 'BEGIN {
    ratio = (figure != "" && anchor != "" && anchor + 0 > 0) ? sprintf("%.3f", figure / anchor) : "-"
    figure = figure == "" ? "-" : sprintf("%.3f", figure)
    anchor = anchor == "" ? "-" : sprintf("%.3f", anchor)
    printf "| %-66s | %10s | %10s | %7s |\n", goal, figure, anchor, ratio
  }'
}

echo
echo "== goals: the project's figure, the yardstick measured in this run, and their ratio"
printf "| %-66s | %10s | %10s | %7s |\n" "goal" "project" "yardstick" "ratio"
printf "|%s|%s|%s|%s|\n" "$(printf -- '-%.0s' {1..68})" "------------" "------------" "---------"
row "idle application, emblem animating: % of a core (<= 2)" "$app_figure" "$app_anchor"
for size in 1920/1080 2560/1600 3840/2160; do
  ffmpeg_frame=$(field frame_bench "ffmpegMjpeg/$size/iterations:2/manual_time" cpu_ms_per_frame)
  row "unchanged tick ${size/\//x}, DAMAGE: ms CPU (<= 0.1) vs ffmpeg frame" \
    "$(field frame_bench "frameUnchanged/$size/damage:1/process_time" cpu_time)" "$ffmpeg_frame"
  row "unchanged tick ${size/\//x}, no DAMAGE: ms CPU vs ffmpeg frame" \
    "$(field frame_bench "frameUnchanged/$size/damage:0/process_time" cpu_time)" "$ffmpeg_frame"
  row "changed frame ${size/\//x}: ms CPU vs ffmpeg frame" \
    "$(field frame_bench "frameChanged/$size/process_time" cpu_time)" "$ffmpeg_frame"
  row "scaling ${size/\//x} to the level-0 width: ms vs ffmpeg frame" \
    "$(field frame_bench "scaleOnly/$size" cpu_time)" "$ffmpeg_frame"
done
row "idle agent, viewer connected, still 1080p: % of a core (<= 0.5)" \
  "$(field agent_idle_bench "BM_IdleAgentStillScreen/iterations:1/manual_time" cpu_percent)" \
  "$(field agent_idle_bench "BM_FfmpegStillScreen/iterations:1/manual_time" cpu_percent)"
echo "(yardsticks: the application with its emblems held still; ffmpeg x11grab + MJPEG of the same"
echo " screen, per frame, or at 15 frames a second for the idle agent)"
