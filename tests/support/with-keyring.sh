#!/usr/bin/env bash
# Runs a test inside its own D-Bus session with a fresh gnome-keyring, unlocked with a throw-away
# password, in a private HOME so that no keyring of the machine is touched.
set -euo pipefail
home=$(mktemp -d "${TMPDIR:-/tmp}/vn-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
exec dbus-run-session -- sh -c '
  printf "test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' keyring-test "$@"
