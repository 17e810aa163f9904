#!/usr/bin/env bash
# Cross-builds the Windows programs (scripts/build-windows.sh) and runs their unit and platform
# suites under Wine: a throwaway prefix under /tmp and one wineserver for the whole run, which makes
# each test program start in tens of milliseconds instead of seconds. Arguments go to ctest
# (`-R platform_tests`, say). Prints each program's time.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build-windows.sh

WINEPREFIX=$(mktemp -d /tmp/wine.XXXXXX)
export WINEPREFIX
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and their installers would wait for a click.
export WINEDLLOVERRIDES="mscoree=;mshtml="
unset DISPLAY
stop_wine() {
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT

wineserver -p
wine wineboot --init >/dev/null 2>&1
ctest --preset windows -j2 "$@"
