#!/usr/bin/env bash
# Runs a test inside its own D-Bus session with a fresh gnome-keyring, unlocked with a throw-away
# password, in a private HOME so that no keyring of the machine is touched. Exits with the test's
# status after ending and reaping the bus and the keyring and removing the HOME.
#
# Bus, keyring and test are all children of this script (nothing daemonized), so that each can be ended
# by its own pid and reaped, also when ctest's time limit or ^C stops the script.
set -uo pipefail
home=$(mktemp -d "${TMPDIR:-/tmp}/vn-keyring-XXXXXX") || exit 1
children=()
finish() {
  local pid
  for ((i = ${#children[@]} - 1; i >= 0; i--)); do
    pid=${children[i]}
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$home"
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# Polls a condition every 50 ms for at most 5 s.
within_5s() {
  for _ in $(seq 100); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$home/bus-address" 2>/dev/null &
children+=($!)
within_5s test -s "$home/bus-address" || { echo "with-keyring: no session bus" >&2; exit 1; }
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$home/bus-address")
export DBUS_SESSION_BUS_ADDRESS

printf "test-password" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
children+=($!)
keyring_on_bus() {
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true
}
within_5s keyring_on_bus || { echo "with-keyring: gnome-keyring-daemon did not start" >&2; exit 1; }

"$@" &
children+=($!)
status=0
wait "$!" || status=$?
exit "$status"
