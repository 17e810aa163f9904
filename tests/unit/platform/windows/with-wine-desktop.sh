#!/usr/bin/env bash
# Runs a Windows test program under Wine on a private X server (tests/platform/with-display.sh), in a
# Wine virtual desktop of its own: that desktop's explorer brings a shell with a notification area
# and draws on this display, whatever display the run's other Wine programs were started with.
# Exits 77 (skipped) without xvfb-run.
#
#   with-wine-desktop.sh WINE PROGRAM.exe [arguments...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ -z "${ORBIKA_WINE_DESKTOP:-}" ]]; then
  export ORBIKA_WINE_DESKTOP=1
  exec "$here/../../../platform/with-display.sh" "$0" "$@"
fi

wine=$1
program=$(basename "$2")
desktop="orbika-tests-$$"
defaults="HKCU\\Software\\Wine\\AppDefaults\\$program\\Explorer"
"$wine" reg add "$defaults" /v Desktop /d "$desktop" /f >/dev/null 2>&1
"$wine" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v "$desktop" /d 1024x768 /f >/dev/null 2>&1
status=0
"$@" || status=$?
"$wine" reg delete "$defaults" /f >/dev/null 2>&1 || true
"$wine" reg delete 'HKCU\Software\Wine\Explorer\Desktops' /v "$desktop" /f >/dev/null 2>&1 || true
exit "$status"
