#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need; `install-deps.sh windows`
# installs instead what the Windows cross-build and its tests under Wine need. Safe to run again:
# packages already present are skipped, so a warm machine pays only for one dpkg query.
set -euo pipefail
group=${1:-linux}

packages=(
  # toolchain
  build-essential g++ make cmake ninja-build pkg-config git ca-certificates ccache
  clang libclang-rt-14-dev
  # libraries
  # libcurl on GnuTLS, which CUPS already loads: one TLS library in memory instead of two
  libcurl4-gnutls-dev libssh2-1-dev nlohmann-json3-dev libsqlite3-dev libfreetype-dev libcups2-dev
  libcpp-httplib-dev libfmt-dev libdbus-1-dev libpng-dev
  # the self-updater: nettle for its digests and Ed25519 signatures (GnuTLS loads it anyway), zlib
  # for its archives
  nettle-dev zlib1g-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  hyperfine  # bench/receipt_compare.sh: the cold process figure
  cups cups-bsd gnome-keyring dbus dbus-daemon libsecret-tools libglib2.0-bin
  # the page tests: Playwright drives this Chromium, no browser of its own
  chromium nodejs
  # the control panel's window: its child process loads WebKitGTK (the headers build it; WebKit
  # aborts without the Mesa drivers, a mere Recommends); its tests run on Xvfb (xvfb-run needs
  # xauth, also a Recommends) under openbox, read the window with x11-utils and wmctrl, click with
  # xdotool and keep a screenshot taken with ImageMagick
  libwebkit2gtk-4.1-dev libgl1-mesa-dri
  xvfb xauth openbox x11-utils wmctrl xdotool imagemagick
  # the Debian package (scripts/package.sh): its smaller icons are drawn by scripts/make_appicon.py,
  # cpack declares the linked libraries through dpkg-shlibdeps, lintian checks the result
  python3 dpkg-dev lintian
)
if [[ $group == windows ]]; then
  packages=(
    cmake ninja-build pkg-config ccache git ca-certificates xz-utils
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
    # Wine runs the tests; WinHTTP's TLS needs its GnuTLS and winspool its CUPS library, which are
    # only Recommends of libwine
    wine wine64 libgnutls30 libcups2
    # the spooler's cases: a private cupsd with a raw queue (lpadmin) printing to a sink in python3
    cups cups-client python3
    # the pinned sources: apt-get source unpacks with dpkg-source, SQLite comes with npm pack
    dpkg-dev
    # the header-only libraries the Windows build copies
    nlohmann-json3-dev libfmt-dev
    # the program icon is drawn at build time; the tray and window tests run on a private X server
    python3 xvfb xauth openbox wmctrl dbus dbus-daemon
  )
fi
# A Node.js that brings its own npm conflicts with Debian's npm package.
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

[[ $group == windows ]] && exit 0

# The page tests' npm packages, again only when package-lock.json changed since the last install.
cd "$(dirname "$0")/.."
if [[ ! node_modules/.package-lock.json -nt package-lock.json ]]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
fi
