#!/usr/bin/env bash
# Sealing and file transfer against their anchors, measured in one run: seal+open on the
# programs' path against `openssl speed` (AES-256-GCM, 256 KiB blocks, encrypt and decrypt),
# downloads and uploads through the devtools relay against a socat copy over loopback TCP (with
# the transfer's 256 KiB blocks, and with socat's default 8 KiB), and the CPU per MiB of that road
# against the in-process transfer benchmark: each end apart (the agent's, the viewer's), both ends
# together (also against the in-process figure plus a loopback TCP copy, the floor of any
# transfer over a socket), each sending end against the floor of any sender (the bare copy's
# sending thread plus encryption at openssl's speed), and the relay's against the two ends of a
# bare loopback TCP copy.
#
# A shared machine's speed drifts by tens of percent within a minute, so each figure is taken
# beside its anchor, round after round, and the table shows the median of the rounds' ratios
# (with the medians of the figures themselves).
# Usage: bench/transfer/link_speed.sh <build-dir> [rounds, default 3]. The files live in /dev/shm.
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
rounds=${2:-3}
here=$(cd "$(dirname "$0")/../.." && pwd)
export TEMBRIX_BUILD_DIR="$build" TEMBRIX_SOURCE_DIR="$here"
# Every file of every side (socat's, the transfers', the in-process benchmark's) lives in memory,
# so that the figures are the link's and not the disk's: an upload ends with an fsync, which on
# a virtual disk takes longer for 256 MiB than the whole transfer.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
work=$(mktemp -d)
sink=""
cleanup() {
  if [ -n "$sink" ]; then
    kill "$sink" 2>/dev/null || true
    wait "$sink" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# openssl speed: the 256 KiB column, in thousands of bytes per second.
openssl_rate() {
  openssl speed -evp aes-256-gcm -bytes 262144 -seconds 1 "$@" 2>/dev/null |
    awk '/^AES-256-GCM/ {v=$NF; sub(/k$/, "", v); print v * 1000}'
}

# socat: 256 MiB from a file into a socket, out of it into /dev/null, both ends socat.
head -c $((256 << 20)) /dev/zero >"$work/file.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# $1: socat's block size (its default is 8 KiB; the transfer moves 256 KiB pieces). Sets `rate`
# (bytes per second); runs in this shell, so that the exit trap knows the listening end.
socat_copy() {
  timeout 120 socat -u -b "$1" "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" OPEN:/dev/null &
  sink=$!
  for _ in $(seq 100); do
    [ -n "$(ss -ltnH "sport = :$port")" ] && break
    sleep 0.05
  done
  local start end
  start=$(date +%s.%N)
  timeout 120 socat -u -b "$1" "OPEN:$work/file.bin" "TCP:127.0.0.1:$port"
  wait "$sink"
  end=$(date +%s.%N)
  sink=""
  rate=$(awk -v s="$start" -v e="$end" 'BEGIN { print (256 * 1048576) / (e - s) }')
}

# $1: json file; $2: the benchmark's name; $3: the field.
field() {
  jq -r --arg n "$2" --arg f "$3" \
    '[.benchmarks[] | select(.run_type == "iteration") | select(.name | startswith($n)) | .[$f]] | first' "$1"
}
# Appends "project anchor" to the file of figure $1.
record() { echo "$2 $3" >>"$work/$1.rows"; }

for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  "$build/bench/secure/secure_bench" --benchmark_filter='BM_SealOpenReusingBuffers/262144' \
    --benchmark_min_time=1 --benchmark_format=json >"$work/seal.json" 2>/dev/null
  enc=$(openssl_rate)
  dec=$(openssl_rate -decrypt)
  # Sealing one message and opening it costs one encryption and one decryption: the anchor for
  # the pair is the two openssl rates combined the same way.
  record seal "$(field "$work/seal.json" BM_SealOpenReusingBuffers bytes_per_second)" \
    "$(awk -v e="$enc" -v d="$dec" 'BEGIN { print 1 / (1 / e + 1 / d) }')"

  socat_copy 262144
  socat_best=$rate
  "$build/bench/transfer/transfer_relay_bench" --benchmark_filter='Relay|Loopback' --benchmark_format=json \
    >"$work/relay.json" 2>/dev/null
  socat_copy 8192
  socat_default=$rate
  "$build/bench/transfer/transfer_bench" --benchmark_format=json >"$work/inproc.json" 2>/dev/null

  down=$(field "$work/relay.json" BM_RelayDownload bytes_per_second)
  up=$(field "$work/relay.json" BM_RelayUpload bytes_per_second)
  down_cpu=$(field "$work/relay.json" BM_RelayDownload cpu_ms_per_MiB)
  up_cpu=$(field "$work/relay.json" BM_RelayUpload cpu_ms_per_MiB)
  for side in agent viewer relay; do
    declare "down_${side}=$(field "$work/relay.json" BM_RelayDownload "${side}_ms_per_MiB")"
    declare "up_${side}=$(field "$work/relay.json" BM_RelayUpload "${side}_ms_per_MiB")"
  done
  copy_cpu=$(field "$work/relay.json" BM_LoopbackTcpCopy cpu_ms_per_MiB)
  copy_sender=$(field "$work/relay.json" BM_LoopbackTcpCopy sender_ms_per_MiB)
  in_down_cpu=$(field "$work/inproc.json" BM_Download cpu_ms_per_MiB)
  in_up_cpu=$(field "$work/inproc.json" BM_Upload cpu_ms_per_MiB)
  record down_best "$down" "$socat_best"
  record up_best "$up" "$socat_best"
  record down_default "$down" "$socat_default"
  record up_default "$up" "$socat_default"
  record down_agent "$down_agent" "$in_down_cpu"
  record down_viewer "$down_viewer" "$in_down_cpu"
  record up_agent "$up_agent" "$in_up_cpu"
  record up_viewer "$up_viewer" "$in_up_cpu"
  record down_cpu "$down_cpu" "$in_down_cpu"
  record up_cpu "$up_cpu" "$in_up_cpu"
  record down_relay "$down_relay" "$copy_cpu"
  record up_relay "$up_relay" "$copy_cpu"
  # What no relayed transfer can go below: the in-process work plus one loopback TCP copy of the
  # file (both of its ends, as both ends of the transfer run in the measuring process).
  record down_floor "$down_cpu" "$(awk -v a="$in_down_cpu" -v b="$copy_cpu" 'BEGIN { print a + b }')"
  record up_floor "$up_cpu" "$(awk -v a="$in_up_cpu" -v b="$copy_cpu" 'BEGIN { print a + b }')"
  # What no sending end can go below: the bare copy's sending thread (reading the file, writing
  # the socket) plus encrypting at openssl's speed. Set against the in-process figure, it shows how
  # much of the 1.5x goal the machine itself already takes.
  send_floor=$(awk -v s="$copy_sender" -v e="$enc" 'BEGIN { print s + 1048576 / e * 1000 }')
  record down_agent_floor "$down_agent" "$send_floor"
  record up_viewer_floor "$up_viewer" "$send_floor"
  record send_floor "$send_floor" "$in_down_cpu"
done

# $1: figure; $2: label; $3: divisor of both columns (1048576 for bytes/s); $4: unit and goal.
row() {
  awk -v n="$2" -v scale="$3" -v g="$4" '
    { p[NR] = $1 / scale; a[NR] = $2 / scale; r[NR] = $1 / $2 }
    function median(v, count,   i, j, t) {
      for (i = 1; i <= count; i++) for (j = i + 1; j <= count; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      return count % 2 ? v[(count + 1) / 2] : (v[count / 2] + v[count / 2 + 1]) / 2
    }
    END {
      lo = r[1]; hi = r[1]; for (i = 2; i <= NR; i++) { if (r[i] < lo) lo = r[i]; if (r[i] > hi) hi = r[i] }
      printf "%-44s %10.2f %10.2f %7.2f  %5.2f-%-5.2f %s\n", n, median(p, NR), median(a, NR), median(r, NR), lo, hi, g
    }' "$work/$1.rows"
}
printf '%-44s %10s %10s %7s  %-11s %s\n' "figure (median of $rounds rounds)" "project" "anchor" "ratio" "ratio range" "unit, goal"
row seal "seal+open 256 KiB vs openssl" 1048576 "MiB/s (>= 0.9)"
row down_best "relay download vs socat -b 256K" 1048576 "MiB/s (>= 0.8)"
row up_best "relay upload vs socat -b 256K" 1048576 "MiB/s (>= 0.8)"
row down_default "relay download vs socat (8K)" 1048576 "MiB/s (>= 0.8)"
row up_default "relay upload vs socat (8K)" 1048576 "MiB/s (>= 0.8)"
row down_agent "download CPU, agent (sends) vs in-process" 1 "ms/MiB (<= 1.5)"
row down_viewer "download CPU, viewer vs in-process" 1 "ms/MiB (<= 1.5)"
row up_agent "upload CPU, agent vs in-process" 1 "ms/MiB (<= 1.5)"
row up_viewer "upload CPU, viewer (sends) vs in-process" 1 "ms/MiB (<= 1.5)"
row down_cpu "download CPU, both ends vs in-process" 1 "ms/MiB"
row up_cpu "upload CPU, both ends vs in-process" 1 "ms/MiB"
row down_floor "download CPU vs in-process + TCP copy" 1 "ms/MiB (floor)"
row up_floor "upload CPU vs in-process + TCP copy" 1 "ms/MiB (floor)"
row down_agent_floor "download CPU, agent vs sender floor" 1 "ms/MiB (floor)"
row up_viewer_floor "upload CPU, viewer vs sender floor" 1 "ms/MiB (floor)"
row send_floor "sender floor vs in-process download" 1 "ms/MiB"
row down_relay "download CPU, relay vs bare TCP copy" 1 "ms/MiB"
row up_relay "upload CPU, relay vs bare TCP copy" 1 "ms/MiB"
