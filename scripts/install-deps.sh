#!/usr/bin/env bash
# Installs everything the build and the tests need from Debian's archive (and npm where a
# package.json exists). Idempotent: returns quickly when everything is present.
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(
  build-essential cmake ninja-build ccache pkg-config clang clang-19 lld
  libboost1.81-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libsodium-dev b3sum
  nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev libicu-dev
  libsqlite3-dev libzstd-dev libre2-dev libcurl4-gnutls-dev
  googletest libgmock-dev libgtest-dev libbenchmark-dev
  libturbojpeg0-dev libjpeg62-turbo-dev libspng-dev libpng-dev
  libx11-dev libxext-dev libxtst-dev libxrandr-dev libxdamage-dev libxfixes-dev xvfb x11-xserver-utils x11-utils
  iproute2 nftables procps ca-certificates stress-ng
  brotli libbrotli-dev chromium fonts-wqy-microhei
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev dbus-daemon libglib2.0-bin desktop-file-utils xdotool
  # gdk-pixbuf's SVG loader draws the tray icon; xdg-user-dirs names the Desktop folder
  librsvg2-common xdg-user-dirs
  # The install test: systemd-analyze checks the units (systemd need not be running); sudo is what
  # a remote shell of the installed daemon must be able to use where the user's sudoers allows it
  systemd sudo
)
# The page's vendor files and its test harness come from npm; a machine whose Node.js came with
# its own npm keeps it (Debian's npm package conflicts with such builds).
if ! command -v npm >/dev/null 2>&1; then
  PKGS+=(nodejs npm)
fi

# `--fuzz` adds the clang that builds the libFuzzer targets (clang 14 cannot read libstdc++ 12's
# <expected>; 16 can, with the concepts level it actually implements declared).
if [ "${1:-}" = "--fuzz" ]; then
  PKGS+=(clang-16 libclang-rt-16-dev)
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${PKGS[@]}"
fi

# BLAKE3's C sources come from Debian's Rust crate package; unpacking it avoids installing its
# large Rust dependency closure.
if ! ls .deps/blake3/usr/share/cargo/registry/blake3-*/c/blake3.c >/dev/null 2>&1 &&
   ! ls /usr/share/cargo/registry/blake3-*/c/blake3.c >/dev/null 2>&1; then
  mkdir -p .deps/blake3
  tmp="$(mktemp -d)"
  chmod 755 "$tmp"
  if ! (cd "$tmp" && apt-get download librust-blake3-dev >/dev/null); then
    $SUDO apt-get update -q
    (cd "$tmp" && apt-get download librust-blake3-dev >/dev/null)
  fi
  dpkg -x "$tmp"/librust-blake3-dev_*.deb .deps/blake3
  rm -rf "$tmp"
fi

# The page's vendor files and playwright-core, pinned by package-lock.json. The page tests drive
# Debian's chromium: no browser is ever downloaded.
if [ -f package.json ]; then
  if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
  fi
fi
echo "install-deps: ok"
