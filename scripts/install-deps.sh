#!/usr/bin/env bash
# Installs everything the program and its tests need on Debian 12. Safe to run again.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libfmt-dev nlohmann-json3-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  libasio-dev libssl-dev zlib1g-dev libsodium-dev libbrotli-dev libpng-dev libcurl4-openssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver libayatana-appindicator3-dev
  libsdbus-c++-dev libsystemd-dev libhidapi-dev libusb-1.0-0-dev libx11-dev libxres-dev libicu-dev librsvg2-dev
  xvfb xauth openbox x11-apps xdotool x11-utils dbus dbus-x11 at-spi2-core
  python3 python3-dbusmock python3-cbor2 python3-intelhex python3-numpy libglib2.0-bin python3-gi gir1.2-gtk-3.0
  minisign dfu-util srecord brotli jq pngcheck
  fonts-inter python3-fonttools python3-brotli
  chromium chromium-driver
  clang-14 lld-14 wasi-libc libc++-14-dev-wasm32 libclang-rt-14-dev-wasm32
)

missing=()
# The machine may bring its own Node.js (with npm); Debian's is the fallback.
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The interface's packages and the end-to-end driver's, exactly as their lockfiles pin them.
for project in ui e2e; do
  if [ -f "$here/$project/package-lock.json" ]; then
    (cd "$here/$project" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
