#!/usr/bin/env bash
# Builds the Debian package of the agent from the release tree, checks it with lintian (an error
# fails), unpacks it and runs the packaged program, and prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "package.sh: $*" >&2
  exit 1
}

scripts/install-deps.sh

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target orbika-agent orbika-package-files
rm -rf build/package
# cpack stages the package's directories and control files with the umask's modes.
(umask 022 && cpack --preset package >/dev/null)

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' build/release/CPackConfig.cmake)
deb=build/package/orbika-agent_${version}_$(dpkg --print-architecture).deb
[[ -f $deb ]] || fail "no $deb; cpack made: $(ls build/package)"

# Errors fail; warnings and notes are shown.
lintian --fail-on error --info "$deb"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == orbika-agent ]] || fail "Package is $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version is $(field Version), the build's is $version"
[[ $(field Architecture) == $(dpkg --print-architecture) ]] || fail "Architecture is $(field Architecture)"
[[ $(field Maintainer) == "Orbika <support@orbika.app>" ]] || fail "Maintainer is $(field Maintainer)"
# dpkg-shlibdeps ran: the libraries the program links are declared.
depends=$(field Depends)
for lib in libc6 libcurl3-gnutls libcups2 libdbus-1-3 libsqlite3-0; do
  [[ ", $depends," =~ ,\ $lib[\ ,] ]] || fail "Depends lacks $lib: $depends"
done
[[ $(field Recommends) == *xdg-utils* ]] || fail "Recommends lacks xdg-utils: $(field Recommends)"

# The packaged program runs from wherever it is unpacked.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
line=$("$root/usr/bin/orbika-agent" --version)
[[ $line == "orbika-agent $version "* ]] || fail "the packaged program says \"$line\""
for size in 64 128 256 1024; do
  icon=$root/usr/share/icons/hicolor/${size}x${size}/apps/orbika-agent.png
  # A PNG's width and height are the two big-endian words after its signature and chunk header.
  read -r width height < <(od -An -tu1 -j16 -N8 "$icon" | awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
  [[ $width == "$size" && $height == "$size" ]] || fail "the ${size} px icon is ${width}x${height}"
done

echo "$deb"
