#!/usr/bin/env bash
# Cross-builds the Windows programs into build/windows: installs MinGW-w64 and Wine, fetches and
# verifies the pinned dependencies of deps/windows.md, builds them once into build/windows-deps,
# then configures and builds the `windows` preset. Extra arguments go to the build step
# (`--target orbika-receipt`, say). Safe to run again: every step is skipped when done.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cache=$root/build/windows-deps

scripts/install-deps.sh windows

# The pins: name source package version sha256, one a line.
pins=$(awk '/^```pins$/ {on = 1; next} /^```$/ {on = 0} on && !/^#/ && NF' deps/windows.md)
stamp=$(printf '%s\n' "$pins" | cat - deps/windows/CMakeLists.txt cmake/mingw-w64-x86_64.cmake | sha256sum | cut -c1-16)

verify() {  # file sha256
  local got
  got=$(sha256sum "$1" | cut -d' ' -f1)
  if [[ "$got" != "$2" ]]; then
    echo "build-windows: $1 has SHA-256 $got, deps/windows.md pins $2" >&2
    exit 1
  fi
}

# apt-get with a configuration of its own: the system's Debian mirror with deb-src lines, private
# lists and cache. Nothing of the system's apt setup changes.
private_apt() {
  local conf=$cache/apt
  if [[ ! -f $conf/sources.list ]]; then
    mkdir -p "$conf/lists/partial" "$conf/cache/archives/partial"
    local mirror
    mirror=$(grep -hoE '^(URIs:|deb) +(\[[^]]*\] +)?https?://[^ ]+/debian/?( |$)' \
               /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list 2>/dev/null |
             grep -oE 'https?://[^ ]+' | head -n1 || true)
    mirror=${mirror:-http://deb.debian.org/debian}
    local suite
    suite=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${mirror%/} $suite main" >"$conf/sources.list.new"
    mv "$conf/sources.list.new" "$conf/sources.list"
  fi
  apt-get -q -o Dir::Etc::sourcelist="$conf/sources.list" -o Dir::Etc::sourceparts=- \
    -o Dir::State::Lists="$conf/lists" -o Dir::Cache="$conf/cache" \
    -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= \
    -o APT::Sandbox::User=root "$@"
}

fetch() {  # name source package version sha256 -> $cache/src/<name>
  local name=$1 source=$2 package=$3 version=$4 sum=$5
  local dest=$cache/src/$name downloads=$cache/downloads/$name
  [[ -d $dest ]] && return
  rm -rf "$downloads" && mkdir -p "$downloads"
  case $source in
    npm)
      (cd "$downloads" && npm pack --silent "$package@$version" >/dev/null)
      verify "$downloads/$package-$version.tgz" "$sum"
      mkdir -p "$dest.tmp"
      tar -xzf "$downloads/$package-$version.tgz" -C "$dest.tmp" --strip-components=3 package/deps/sqlite3
      ;;
    debian-source)
      [[ -n ${lists_fresh:-} ]] || { private_apt update >/dev/null; lists_fresh=1; }
      (cd "$downloads" && private_apt source --download-only "$package=$version" >/dev/null)
      verify "$(ls "$downloads"/*.dsc)" "$sum"
      # Its notes (no maintainer keyring to check the .dsc's signature: the pin stands for it) only
      # show when unpacking fails.
      (cd "$downloads" && dpkg-source -x ./*.dsc unpacked >unpack.log 2>&1) || { cat "$downloads/unpack.log" >&2; exit 1; }
      mv "$downloads/unpacked" "$dest.tmp"
      ;;
    debian-installed)
      local installed
      installed=$(dpkg-query -W -f='${Version}' "$package")
      if [[ "$installed" != "$version" ]]; then
        echo "build-windows: $package $installed is installed, deps/windows.md pins $version" >&2
        exit 1
      fi
      dpkg --verify "$package"  # prints and fails on a changed file
      return
      ;;
  esac
  mv "$dest.tmp" "$dest"
}

if [[ ! -f $cache/prefix/.stamp-$stamp ]]; then
  rm -rf "$cache/prefix" "$cache/build"
  while read -r name source package version sum; do
    fetch "$name" "$source" "$package" "$version" "$sum"
  done <<<"$pins"
  launcher=$(command -v ccache || true)
  cmake -S deps/windows -B "$cache/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DORBIKA_DEPS_SOURCES="$cache/src" -DCMAKE_INSTALL_PREFIX="$cache/prefix" >/dev/null
  cmake --build "$cache/build" -j2
  cmake --install "$cache/build" >/dev/null
  touch "$cache/prefix/.stamp-$stamp"
fi

cmake --preset windows >/dev/null
cmake --build --preset windows -j2 "$@"
