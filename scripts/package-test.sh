#!/usr/bin/env bash
# Checks what a user and a packager get: the programs build as Release and MinSizeRel, and the Debian
# package made from a normal build installs into a temporary root, where its programs run — the
# application on a private X server until its main window shows and it starts its agent from beside
# itself.
# Usage: scripts/package-test.sh [build-folder]   (default: build, as scripts/setup.sh makes it)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=$(nproc)
build=${1:-build}

work=$(mktemp -d "${TMPDIR:-/tmp}/tembrix-package-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "package-test: $*" >&2
  exit 1
}
# Polls the command "$@" every tenth of a second, at most $1 tenths.
within() {
  local tenths=$1
  shift
  for _ in $(seq "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

echo "== Release and MinSizeRel builds of the programs"
for type in Release MinSizeRel; do
  dir=build-package-${type,,}
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DTEMBRIX_GUI=OFF -DTEMBRIX_BENCH=OFF \
    -DTEMBRIX_WERROR=ON >/dev/null
  ninja -C "$dir" -j"$jobs" varnelo varnelo-agent
done

echo "== Debian package from $build"
grep -q '^TEMBRIX_GUI:BOOL=ON$' "$build/CMakeCache.txt" 2>/dev/null ||
  fail "$build is not a configured build with the desktop application (run scripts/setup.sh)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
(cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.log") || {
  cat "$work/cpack.log" >&2
  fail "cpack failed"
}
deb=$(find "$work/package" -maxdepth 1 -name '*.deb')
[ "$(wc -l <<<"$deb")" = 1 ] && [ -f "$deb" ] || fail "expected one package, found: $deb"
echo "$(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tembrix-remote ] || fail "package name $(field Package)"
[ "$(field Version)" = "$version" ] || fail "package version $(field Version), project $version"
[ "$(field Architecture)" = amd64 ] || fail "architecture $(field Architecture)"
[ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || fail "maintainer or description missing"
depends=$(field Depends)
depends_names=$(sed 's/ ([^)]*)//g; s/ *[,|] */\n/g' <<<"$depends")
for lib in libc6 libstdc++6 libssl3 libsodium23 libturbojpeg0 libx11-6 libxtst6 libxfixes3 libqt6widgets6 \
  libqt6svg6 libsecret-1-0 libqrencode4; do
  grep -qxF "$lib" <<<"$depends_names" || fail "Depends lacks $lib: $depends"
done

icon_sizes=(16 32 48 64 128 256)
{
  echo ./usr/bin/tembrix-remote
  echo ./usr/bin/varnelo
  echo ./usr/bin/varnelo-agent
  echo ./usr/share/applications/com.quenta.varnelo.desktop
  for size in "${icon_sizes[@]}"; do echo "./usr/share/icons/hicolor/${size}x${size}/apps/com.quenta.varnelo.png"; done
  echo ./usr/share/icons/hicolor/scalable/apps/com.quenta.varnelo.svg
} | sort >"$work/expected-files"
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort >"$work/files"
diff -u "$work/expected-files" "$work/files" || fail "the package holds other files than the installed programs, entry and icon"

echo "== installed into a temporary root"
root=$work/root
dpkg -x "$deb" "$root"
bin=$root/usr/bin

"$bin/varnelo" versao >"$work/versao.json" || fail "varnelo versao failed"
jq -e '.ok == true and (.versao | type == "string")' "$work/versao.json" >/dev/null ||
  fail "varnelo versao answered $(cat "$work/versao.json")"
"$bin/varnelo-agent" -h 2>"$work/agent-help.txt" || fail "varnelo-agent -h failed"
grep -q '^Uso de .*varnelo-agent:$' "$work/agent-help.txt" || fail "varnelo-agent -h printed $(cat "$work/agent-help.txt")"

entry=$root/usr/share/applications/com.quenta.varnelo.desktop
desktop-file-validate "$entry" || fail "invalid desktop entry"
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
[ -x "$bin/$exec_name" ] || fail "the desktop entry starts '$exec_name', which the package does not install"
for size in "${icon_sizes[@]}"; do
  png=$root/usr/share/icons/hicolor/${size}x${size}/apps/com.quenta.varnelo.png
  file "$png" | grep -q "PNG image data, $size x $size," || fail "icon $png: $(file -b "$png")"
done

echo "== the installed application on a private X server"
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
within 100 grep -q '[0-9]' "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -n1 "$work/display")"

# Its own session bus, unlocked keyring and HOME, so that nothing of this machine's user is touched.
# The keyring daemon outlives its bus, so the session ends it, by the pid the bus knows it by, once
# the application has ended.
cat >"$work/session.sh" <<'SESSION'
printf package-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
keyring=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '{print $2}')
"$@" &
echo $! >"$APP_PID_FILE"
wait $!
status=$?
[ -z "$keyring" ] || kill "$keyring"
exit $status
SESSION
mkdir -p "$work/home/run"
chmod 700 "$work/home/run"
HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
  XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/home/run" APP_PID_FILE="$work/app.pid" \
  VARNELO_IDENTITY_FILE="$work/identity.json" QT_QPA_PLATFORM=xcb \
  dbus-run-session -- sh "$work/session.sh" "$bin/tembrix-remote" >"$work/app.out" 2>"$work/app.err" &
session=$!
pids+=("$session")
within 200 test -s "$work/app.pid" || fail "the session did not start: $(cat "$work/app.err")"
app=$(cat "$work/app.pid")
# Ended first on a failure, so that the session still ends its keyring.
pids=("$app" "${pids[@]}")

window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Tembrix Remote$' | head -n1) ||
  fail "no main window within 30 s: $(cat "$work/app.err")"
xprop -id "$window" _NET_WM_ICON | grep -q '_NET_WM_ICON(CARDINAL) = ' || fail "the main window has no icon"
# Desktops match the window to its entry by this class.
wm_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
xprop -id "$window" WM_CLASS | grep -q "= \"$wm_class\"," || fail "WM_CLASS $(xprop -id "$window" WM_CLASS), entry $wm_class"

# Opening the share section asks for the agent, which must come from the installed folder.
# Without a window manager the window's origin is its content's.
agent_from_bin() {
  xdotool mousemove --window "$window" 110 228 click 1
  local agent
  agent=$(pgrep -P "$app" -x varnelo-agent) && [ "$(readlink "/proc/$agent/exe")" = "$bin/varnelo-agent" ]
}
within 150 agent_from_bin || fail "the application did not start the installed varnelo-agent: $(cat "$work/app.err")"

kill -TERM "$app"
within 150 eval '! kill -0 "$session" 2>/dev/null' || fail "the application did not quit on SIGTERM"
wait "$session" || fail "the application ended with status $?: $(cat "$work/app.err")"
echo "package-test: ok"
