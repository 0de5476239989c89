#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds everything, then shows the whole road on this machine:
# a private X display, the devtools relay and cloud, the agent sharing that display, a signed-in
# varnelo that connects, is approved at the agent, takes a screenshot and clicks.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/setup.sh

bin=$here/build
work=$(mktemp -d "${TMPDIR:-/tmp}/tembrix-demo-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
say() { printf '\n== %s\n' "$*"; }
# Waits (at most $2 tenths of a second) until the file $1 has a line matching $3.
wait_line() {
  for _ in $(seq "$2"); do
    grep -q "$3" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: timed out waiting for '$3' in $1" >&2
  return 1
}

say "X display"
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
wait_line "$work/display" 100 '[0-9]'
export DISPLAY=":$(head -n1 "$work/display")"
echo "DISPLAY=$DISPLAY"

say "Relay and cloud (varnelo-devserver)"
"$bin/devtools/server/varnelo-devserver" --listen 127.0.0.1:0 --access-key demo-chave --control \
  --state "$work/devserver.json" >"$work/devserver.out" 2>"$work/devserver.log" &
pids+=($!)
wait_line "$work/devserver.out" 100 '^DEVSERVER_LISTEN'
addr=$(sed -n 's/^DEVSERVER_LISTEN //p' "$work/devserver.out")
relay="ws://$addr"
echo "relay $relay"

say "A technician account with AI control, signed in with varnelo"
account=$(curl -sf -X POST -d '{"email":"tecnica@exemplo.test","role":"tecnico","aiAllowed":true,"totpConfirmed":true}' \
  "http://$addr/_devtools/accounts")
password=$(jq -r .password <<<"$account")
code=$(curl -sf -X POST -d '{"email":"tecnica@exemplo.test"}' "http://$addr/_devtools/totp" | jq -r .code)
export VARNELO_HOME="$work/varnelo" VARNELO_RELAY="$relay" VARNELO_ACCESS_KEY=demo-chave
printf 'tecnica@exemplo.test\n%s\n%s\n' "$password" "$code" | "$bin/cmd/varnelo/varnelo" login 2>/dev/null

say "The agent shares the display"
token=$(openssl rand -hex 32)
mkfifo "$work/agent.in"
VARNELO_CONTROL_TOKEN=$token VARNELO_IDENTITY_FILE="$work/identity.json" \
  "$bin/cmd/agent/varnelo-agent" -embedded <"$work/agent.in" >"$work/agent.out" 2>"$work/agent.log" &
pids+=($!)
exec 4>"$work/agent.in"  # the agent runs as long as this stays open
wait_line "$work/agent.out" 100 '^VARNELO_LISTEN'
agent="http://$(sed -n 's/^VARNELO_LISTEN //p' "$work/agent.out")"
api() { curl -sf -H "X-Varnelo-Token: $token" "$@"; }
api -X POST -d "{\"relay\":\"$relay\",\"accessKey\":\"demo-chave\"}" "$agent/api/start"
for _ in $(seq 100); do
  [ "$(api "$agent/api/status" | jq -r .action)" = pronto ] && break
  sleep 0.1
done
status=$(api "$agent/api/status")
id=$(jq -r .id <<<"$status")
machine_password=$(jq -r .code <<<"$status")
echo "machine $id is ready"

say "varnelo conectar $id (the person at the machine approves)"
echo "$machine_password" | "$bin/cmd/varnelo/varnelo" conectar "$id" >"$work/conectar.json" &
connecting=$!
for _ in $(seq 200); do
  [ "$(api "$agent/api/status" | jq -r .action)" = pedido ] && break
  sleep 0.1
done
api -X POST -d '{"allow":true}' "$agent/api/approve"
wait "$connecting"
cat "$work/conectar.json"

say "varnelo status"
"$bin/cmd/varnelo/varnelo" status
say "varnelo tela -o $work/tela.jpg"
"$bin/cmd/varnelo/varnelo" tela -o "$work/tela.jpg"
say "varnelo clicar 640 400"
"$bin/cmd/varnelo/varnelo" clicar 640 400
say "varnelo desconectar"
"$bin/cmd/varnelo/varnelo" desconectar
exec 4>&-
echo
echo "Done. The screenshot is $work/tela.jpg; logs are in $work."
