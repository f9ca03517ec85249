#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test the system.
# Fast when nothing is missing: it only asks dpkg and npm what is there.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ccache python3 clang libclang-rt-14-dev
  libboost1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev
  nlohmann-json3-dev libssl-dev libre2-dev libutf8proc-dev libfmt-dev
  libcurl4-openssl-dev libqrencode-dev libpugixml-dev libarchive-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  jq curl procps tmux xdg-utils chromium fd-find ripgrep
  gopls golang-go delve
)
# Decodes the QR rows the tests draw.
APT_PACKAGES+=(zbar-tools)
# The test runner's tests run Debian's pytest (with /usr/bin/python3).
APT_PACKAGES+=(python3-pytest)
# An optimised build links libarchive statically, with the libraries its readers call;
# the update tests make and sign releases with the real tools.
APT_PACKAGES+=(nettle-dev liblzma-dev libbz2-dev zip openssl)
# The desktop window program's toolkit, and its tests' desktop: a virtual X server,
# a session bus and Python peers speaking the tray, badge and notification interfaces.
APT_PACKAGES+=(libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libglib2.0-dev
  xvfb xauth dbus dbus-x11 python3-gi gir1.2-glib-2.0)
# The window's tests: a window manager on the virtual X server, its screens set
# with xrandr and its windows read with xwininfo and xprop, its dialogs answered
# and its windows driven with xdotool.
APT_PACKAGES+=(openbox xdotool x11-utils x11-xserver-utils)

missing=()
# Node.js and npm may come from elsewhere than Debian (npm ships with newer Node.js).
command -v npm >/dev/null 2>&1 || APT_PACKAGES+=(nodejs npm)
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The web client's packages, from its committed lock file.
if [ -f web/package-lock.json ]; then
  stamp=web/node_modules/.lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s web/package-lock.json "$stamp"; then
    echo "setup: installing the web client's packages"
    (cd web && npm ci --no-audit --no-fund --loglevel=error)
    cp web/package-lock.json "$stamp"
  fi
fi

# Claude Code for the session tests, pinned with its lock file. Its install step
# only links the platform binary that its optional dependency brought.
if [ -f tests/claude/package-lock.json ]; then
  stamp=tests/claude/node_modules/.lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s tests/claude/package-lock.json "$stamp"; then
    echo "setup: installing Claude Code for the tests"
    (cd tests/claude && npm ci --no-audit --no-fund --loglevel=error)
    cp tests/claude/package-lock.json "$stamp"
  fi
fi

# The language servers the tests start, pinned with their lock files: one with
# TypeScript 5, and one beside a TypeScript that has no tsserver; and the vitest
# that the test runner's tests run.
for d in tests/lsp tests/lsp/ts7 tests/vitest; do
  [ -f "$d/package-lock.json" ] || continue
  stamp=$d/node_modules/.lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s "$d/package-lock.json" "$stamp"; then
    echo "setup: installing the language servers in $d for the tests"
    (cd "$d" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$d/package-lock.json" "$stamp"
  fi
done

# PQClean's C code, a build dependency that CMake compiles from its npm package
# (only unpacked: no install script runs), and the tests' oracles: Node 24 with
# OpenSSL 3.5, and a JavaScript post-quantum implementation.
for d in deps/pqclean tests/oracle; do
  [ -f "$d/package-lock.json" ] || continue
  stamp=$d/node_modules/.lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s "$d/package-lock.json" "$stamp"; then
    echo "setup: installing the packages of $d"
    (cd "$d" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
    cp "$d/package-lock.json" "$stamp"
  fi
done
