#!/usr/bin/env bash
# Sealing and file transfer against their anchors, measured in one run: seal+open on the
# programs' path against `openssl speed` (AES-256-GCM, 256 KiB blocks, encrypt and decrypt),
# downloads and uploads through the devtools relay against a socat copy over loopback TCP (with
# the transfer's 256 KiB blocks, and with socat's default 8 KiB), and
# the CPU per MiB of that road against the in-process transfer benchmark (and against that plus a
# loopback TCP copy, the floor of any transfer over a socket).
# Usage: bench/transfer/link_speed.sh <build-dir>
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
here=$(cd "$(dirname "$0")/../.." && pwd)
export TEMBRIX_BUILD_DIR="$build" TEMBRIX_SOURCE_DIR="$here"
work=$(mktemp -d)
socat_pids=()
cleanup() {
  for pid in "${socat_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${socat_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# --- the project's figures ---
# Each figure is the best of three runs, as the anchors are: other work on a shared machine only
# ever slows a run down.
reps=(--benchmark_repetitions=3 --benchmark_report_aggregates_only=false --benchmark_format=json)
"$build/bench/secure/secure_bench" --benchmark_filter='BM_SealOpenReusingBuffers/262144' \
  --benchmark_min_time=1 "${reps[@]}" --benchmark_repetitions=5 >"$work/seal.json" 2>/dev/null
"$build/bench/transfer/transfer_bench" "${reps[@]}" >"$work/inproc.json" 2>/dev/null
"$build/bench/transfer/transfer_relay_bench" --benchmark_filter='Relay|Loopback' "${reps[@]}" \
  >"$work/relay.json" 2>/dev/null

# --- anchors ---
# openssl speed: the 256 KiB column, in thousands of bytes per second.
openssl_rate() {
  openssl speed -evp aes-256-gcm -bytes 262144 -seconds 2 "$@" 2>/dev/null |
    awk '/^AES-256-GCM/ {v=$NF; sub(/k$/, "", v); print v * 1000}'
}
best_of_three() {
  local best=0 rate
  for _ in 1 2 3; do
    rate=$("$@")
    best=$(awk -v a="$rate" -v b="$best" 'BEGIN { print (a > b) ? a : b }')
  done
  echo "$best"
}
enc=$(best_of_three openssl_rate)
dec=$(best_of_three openssl_rate -decrypt)

# socat: 256 MiB from a file into a socket, out of it into /dev/null, both ends socat.
head -c $((256 << 20)) /dev/zero >"$work/file.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# $1: socat's block size (its default is 8 KiB; the transfer moves 256 KiB pieces).
socat_copy() {
  socat -u -b "$1" "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" OPEN:/dev/null &
  local sink=$!
  socat_pids=("$sink")
  for _ in $(seq 100); do
    [ -n "$(ss -ltnH "sport = :$port")" ] && break
    sleep 0.05
  done
  local start end
  start=$(date +%s.%N)
  socat -u -b "$1" "OPEN:$work/file.bin" "TCP:127.0.0.1:$port"
  wait "$sink"
  end=$(date +%s.%N)
  socat_pids=()
  awk -v s="$start" -v e="$end" 'BEGIN { print (256 * 1048576) / (e - s) }'
}
best_copy() {
  local best=0 rate
  for _ in 1 2 3; do
    rate=$(socat_copy "$1")
    best=$(awk -v a="$rate" -v b="$best" 'BEGIN { print (a > b) ? a : b }')
  done
  echo "$best"
}
socat_best=$(best_copy 262144)
socat_default=$(best_copy 8192)

# $2: the benchmark's name; $3: the field; $4: max or min over the runs.
field() {
  jq -r --arg n "$2" --arg f "$3" --arg pick "$4" '[.benchmarks[] | select(.run_type == "iteration")
    | select(.name | startswith($n)) | .[$f]] | if $pick == "max" then max else min end' "$1"
}
seal=$(field "$work/seal.json" BM_SealOpenReusingBuffers bytes_per_second max)
down=$(field "$work/relay.json" BM_RelayDownload bytes_per_second max)
up=$(field "$work/relay.json" BM_RelayUpload bytes_per_second max)
down_cpu=$(field "$work/relay.json" BM_RelayDownload cpu_ms_per_MiB min)
up_cpu=$(field "$work/relay.json" BM_RelayUpload cpu_ms_per_MiB min)
copy_cpu=$(field "$work/relay.json" BM_LoopbackTcpCopy cpu_ms_per_MiB min)
in_down_cpu=$(field "$work/inproc.json" BM_Download cpu_ms_per_MiB min)
in_up_cpu=$(field "$work/inproc.json" BM_Upload cpu_ms_per_MiB min)

# Sealing one message and opening it costs one encryption and one decryption: the anchor for the
# pair is the two openssl rates combined the same way.
pair=$(awk -v e="$enc" -v d="$dec" 'BEGIN { print 1 / (1 / e + 1 / d) }')

row() { awk -v n="$1" -v p="$2" -v a="$3" -v u="$4" -v g="$5" \
  'BEGIN { printf "%-34s %12.1f %12.1f %8.2f   %s %s\n", n, p, a, p / a, u, g }'; }
mib() { awk -v v="$1" 'BEGIN { print v / 1048576 }'; }
printf '%-34s %12s %12s %8s   %s\n' "figure" "project" "anchor" "ratio" "unit, goal"
row "seal+open 256 KiB vs openssl" "$(mib "$seal")" "$(mib "$pair")" "MiB/s" "(>= 0.9)"
row "relay download vs socat -b 256K" "$(mib "$down")" "$(mib "$socat_best")" "MiB/s" "(>= 0.8)"
row "relay upload vs socat -b 256K" "$(mib "$up")" "$(mib "$socat_best")" "MiB/s" "(>= 0.8)"
row "relay download vs socat (8K)" "$(mib "$down")" "$(mib "$socat_default")" "MiB/s" "(>= 0.8)"
row "relay upload vs socat (8K)" "$(mib "$up")" "$(mib "$socat_default")" "MiB/s" "(>= 0.8)"
row "download CPU vs in-process" "$down_cpu" "$in_down_cpu" "ms/MiB" "(<= 1.5)"
row "upload CPU vs in-process" "$up_cpu" "$in_up_cpu" "ms/MiB" "(<= 1.5)"
# What no relayed transfer can go below: the in-process work plus one loopback TCP copy of the
# file (both of its ends, as both ends of the transfer run in the measuring process).
row "download CPU vs in-process + TCP copy" "$down_cpu" "$(awk -v a="$in_down_cpu" -v b="$copy_cpu" 'BEGIN { print a + b }')" "ms/MiB" "(floor)"
row "upload CPU vs in-process + TCP copy" "$up_cpu" "$(awk -v a="$in_up_cpu" -v b="$copy_cpu" 'BEGIN { print a + b }')" "ms/MiB" "(floor)"
