#!/usr/bin/env bash
# Runs a program on a private X server (Xvfb, through xvfb-run) with openbox as its window manager,
# inside a private D-Bus session and a throw-away home, so that GTK and WebKit neither reach the
# user's session nor leave a bus or a file behind. Exits 77 (skipped) when xvfb-run is missing.
#
#   tests/platform/with-display.sh <program> [arguments...]
set -euo pipefail

if [[ -z "${ORBIKA_DISPLAY_SESSION:-}" ]]; then
  if ! command -v xvfb-run >/dev/null; then
    echo "skipped: xvfb-run is missing; scripts/install-deps.sh installs it (xvfb)"
    exit 77
  fi
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/orbika-display.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  # A display whose window manager never came up (seen once in a busy test run, just after another
  # display test ended) is set up afresh: the program has not run yet.
  for attempt in 1 2 3; do
    rm -rf "${scratch:?}"/*
    mkdir -p "$scratch"/{home,config,data,cache,state,runtime}
    chmod 700 "$scratch"/runtime
    status=0
    # NO_AT_BRIDGE: no accessibility bus, which would outlive the session.
    env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY \
      HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" \
      XDG_CACHE_HOME="$scratch/cache" XDG_STATE_HOME="$scratch/state" XDG_RUNTIME_DIR="$scratch/runtime" \
      NO_AT_BRIDGE=1 ORBIKA_DISPLAY_SESSION="$scratch" \
      xvfb-run -a -e "$scratch/xvfb.log" -s "-screen 0 1280x1024x24 -nolisten tcp" \
      dbus-run-session -- "$0" "$@" || status=$?
    [[ -e "$scratch/display-failed" ]] || exit "$status"
    echo "with-display: the display did not come up (attempt $attempt); Xvfb said:" >&2
    cat "$scratch/xvfb.log" >&2 || true
  done
  exit 1
fi

# Inner half, on the private display and bus.
openbox --sm-disable >"$ORBIKA_DISPLAY_SESSION/openbox.log" 2>&1 &
wm=$!
trap 'kill "$wm" 2>/dev/null || true; wait "$wm" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  wmctrl -m >/dev/null 2>&1 && break
  sleep 0.1
done
if ! wmctrl -m >/dev/null 2>&1; then
  echo "with-display: openbox did not start on $DISPLAY" >&2
  cat "$ORBIKA_DISPLAY_SESSION/openbox.log" >&2
  touch "$ORBIKA_DISPLAY_SESSION/display-failed"
  exit 1
fi
unset ORBIKA_DISPLAY_SESSION
"$@"
