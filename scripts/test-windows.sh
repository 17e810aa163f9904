#!/usr/bin/env bash
# Cross-builds the Windows programs (scripts/build-windows.sh) and runs their unit and platform
# suites under Wine: a throwaway prefix under /tmp and one wineserver for the whole run, which makes
# each test program start in tens of milliseconds instead of seconds. Arguments go to ctest
# (`-R platform_tests`, say). Prints each program's time. Last, the end-to-end test: orbika-agent.exe
# driven from a Linux test program (the `dev` tree's windows_e2e_tests) against the fake service,
# a raw queue of a private CUPS scheduler and a network printer.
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

cmake --preset dev >/dev/null
cmake --build --preset dev -j2 --target windows_e2e_tests
ORBIKA_WINE=$(command -v wine) ORBIKA_WINDOWS_AGENT=$PWD/build/windows/src/orbika-agent.exe \
  tests/support/private-cupsd.sh tests/support/windows-spooler.sh build/dev/tests/e2e/windows_e2e_tests
