#!/usr/bin/env bash
# Installs everything the project needs on Debian 12 and builds it.
# A machine that already has every package never touches the network.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format
  # packaging: the icon's sizes, the desktop entry's check, the package's dependencies
  librsvg2-bin desktop-file-utils dpkg-dev
  # libraries
  libboost1.81-dev libssl-dev libsodium-dev nlohmann-json3-dev libturbojpeg0-dev libxxhash-dev
  libx11-dev libxext-dev libxtst-dev libxfixes-dev libxrandr-dev libxdamage-dev
  qt6-base-dev qt6-svg-dev qt6-translations-l10n libsecret-1-dev libqrencode-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # test and run-time companions
  xvfb xauth x11-utils xclip xdotool dbus dbus-x11 gnome-keyring libsecret-tools
  fonts-inter-variable fonts-dejavu-core woff2 zbar-tools chromium ffmpeg libjpeg-turbo-progs
  procps psmisc openssl ca-certificates curl jq socat
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

# Browser tests: playwright-core from the committed lock file, with the node and npm
# already on the machine (Debian's npm would break them).
if [ -f tests/web/package-lock.json ]; then
  if ! command -v npm >/dev/null; then
    echo "setup: npm is missing; the web panel's browser tests need node and npm" >&2
    exit 1
  fi
  if [ ! -d tests/web/node_modules ] || [ tests/web/package-lock.json -nt tests/web/node_modules ]; then
    (cd tests/web && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi

build_type=${BUILD_TYPE:-RelWithDebInfo}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DTEMBRIX_WERROR=ON >/dev/null
ninja -C build -j"$(nproc)"
