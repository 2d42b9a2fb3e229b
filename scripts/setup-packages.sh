#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need. Idempotent: when every
# package is already installed it returns at once without touching apt.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  libcurl4-openssl-dev libssl-dev zlib1g-dev libbrotli-dev libzstd-dev
  nlohmann-json3-dev libexpected-dev libfmt-dev libsqlite3-dev sqlite3
  libsodium-dev libicu-dev libglib2.0-dev
  libcpp-httplib-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  libsecret-1-dev gnome-keyring dbus libsecret-tools
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb xauth webkit2gtk-driver
  chromium clang-16 libclang-rt-16-dev
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "setup: run as root or install sudo" >&2; exit 1; }
  as_root=(sudo)
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-suggests "${missing[@]}"
