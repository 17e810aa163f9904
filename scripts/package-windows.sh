#!/usr/bin/env bash
# Builds the Windows program (scripts/build-windows.sh) and packs what a venue downloads:
# build/windows/orbika-agent-<version>-windows-amd64.zip with the stripped orbika-agent.exe, a short
# README.txt and LICENSES.txt (the notices of everything built into the program). The archive is the
# same bytes for the same program: fixed times, sorted entries. It is then unpacked and the program
# in it asked for its version under Wine. Prints the archive's path.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "package-windows.sh: $*" >&2
  exit 1
}

scripts/build-windows.sh --target orbika-agent

version=$(sed -n 's/^ORBIKA_VERSION:STRING=//p' build/windows/CMakeCache.txt)
[[ -n $version ]] || fail "the Windows build has no version"
deps=build/windows-deps/src
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

x86_64-w64-mingw32-strip -o "$stage/orbika-agent.exe" build/windows/src/orbika-agent.exe
sed "s/@VERSION@/$version/" packaging/windows/README.txt >"$stage/README.txt"

notice() {  # title, then the licence file(s)
  local title=$1
  shift
  printf '\n%s\n%s\n\n' "$title" "$(printf '%*s' ${#title} '' | tr ' ' '=')"
  cat "$@"
}
{
  echo "Orbika Agent $version"
  echo "Copyright 2026 Orbika. All rights reserved."
  echo
  echo "orbika-agent.exe has the following software built in, each under its own licence."
  notice "DejaVu fonts (receipts)" assets/fonts/LICENSE
  notice "Font Awesome Free icons (control panel)" src/desktop/frontend/icons/LICENSE.txt
  notice "FreeType 2.12.1 (used under the FreeType License)" "$deps/freetype/docs/FTL.TXT"
  notice "libpng 1.6.39" "$deps/libpng/LICENSE"
  notice "zlib 1.2.13" "$deps/zlib/LICENSE"
  notice "SQLite 3.50.4" <(sed -n '/The author disclaims copyright/,/^\*\*\*\*/p' "$deps/sqlite/sqlite3.c" | head -n 8)
  notice "GNU Nettle 3.8.1 (used under the GNU Lesser General Public License, version 3)" \
    "$deps/nettle/COPYING.LESSERv3" "$deps/nettle/COPYINGv3"
  notice "{fmt} 9.1.0" /usr/share/doc/libfmt-dev/copyright
  notice "JSON for Modern C++ 3.11.2" /usr/share/doc/nlohmann-json3-dev/copyright
  notice "GCC runtime libraries (libstdc++, libgcc) with the GCC Runtime Library Exception" \
    /usr/share/doc/gcc-mingw-w64-base/copyright
  notice "MinGW-w64 runtime (including winpthreads)" /usr/share/doc/mingw-w64-common/copyright
} >"$stage/LICENSES.txt"

zip=build/windows/orbika-agent-$version-windows-amd64.zip
python3 - "$stage" "$zip" <<'PY'
import os, sys, zipfile
stage, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out + ".part", "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for name in sorted(os.listdir(stage)):
        info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
        info.external_attr = 0o100644 << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        with open(os.path.join(stage, name), "rb") as f:
            z.writestr(info, f.read())
os.replace(out + ".part", out)
PY

# What a venue unpacks runs.
check=$stage/unpacked
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$check"
[[ $(cd "$check" && ls | tr '\n' ' ') == "LICENSES.txt README.txt orbika-agent.exe " ]] ||
  fail "the archive holds: $(ls "$check")"
export WINEPREFIX=$stage/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
env -u DISPLAY wine wineboot --init >/dev/null 2>&1
line=$(env -u DISPLAY wine "$check/orbika-agent.exe" --version | tr -d '\r')
wineserver -k 2>/dev/null || true
[[ $line == "orbika-agent $version (windows; amd64)" ]] || fail "the packed program says \"$line\""

echo "$zip ($(stat -c %s "$zip") bytes; orbika-agent.exe $(stat -c %s "$check/orbika-agent.exe") bytes)"
