#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, and the web frontend's Node
# packages; with --bench also what the benchmarks measure beside the program (rclone).
# Idempotent: when everything is already installed it returns at once without touching apt or
# npm.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git lld clang-format
  libcurl4-openssl-dev libssl-dev zlib1g-dev libbrotli-dev libzstd-dev
  nlohmann-json3-dev libexpected-dev libfmt-dev libsqlite3-dev sqlite3
  libsodium-dev libicu-dev libglib2.0-dev
  libcpp-httplib-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  libsecret-1-dev gnome-keyring dbus libsecret-tools
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb xauth webkit2gtk-driver
  xdg-utils desktop-file-utils
  chromium clang-16 libclang-rt-16-dev
  fuse3 libfuse3-dev libglib2.0-bin
  nautilus gvfs x11-utils at-spi2-core libatspi2.0-dev xdg-desktop-portal xdg-desktop-portal-gtk
  rsync vim python3
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(rclone)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  as_root=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "setup: run as root or install sudo" >&2; exit 1; }
    as_root=(sudo)
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -q
  "${as_root[@]}" apt-get install -y -q --no-install-suggests "${missing[@]}"
fi

# The web frontend's Node packages, exactly as the committed lockfile pins them; installed
# again only when node_modules is missing or the lockfile changed since the last install.
frontend="$(cd "$(dirname "$0")/.." && pwd)/frontend"
if [[ -f "$frontend/package-lock.json" ]]; then
  command -v npm >/dev/null || { echo "setup: Node.js 20 (node and npm) is needed for frontend/" >&2; exit 1; }
  lock_sum=$(sha256sum "$frontend/package-lock.json" | cut -d' ' -f1)
  stamp="$frontend/node_modules/.installed-lock-sha256"
  if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$lock_sum" ]]; then
    echo "setup: installing the frontend's Node packages"
    (cd "$frontend" && npm ci --no-audit --no-fund)
    echo "$lock_sum" >"$stamp"
  fi
fi
