#!/usr/bin/env bash
# Runs a program inside a private D-Bus session with its own unlocked gnome-keyring, with
# ORBIKA_TEST_KEYRING=1 set, so that Secret Service tests never touch the user's real keyring or bus.
# Every process started here is gone when this script returns, also when it is ended by a signal;
# the program's exit status is returned.
#
#   tests/support/with-keyring.sh <program> [arguments...]
set -euo pipefail

if (($# == 0)); then
  echo "usage: $0 <program> [arguments...]" >&2
  exit 2
fi

# Children run in the background and are waited for, so that a signal is handled at once (bash
# defers traps while a foreground child runs) and ends the script through its EXIT trap.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

if [[ -z "${ORBIKA_KEYRING_SESSION:-}" ]]; then
  # Outer half: a throw-away home for the keyring's files and sockets, then a private bus, which
  # dbus-run-session stops when the inner half returns.
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/orbika-keyring.XXXXXX")
  mkdir -p "$scratch"/{home,config,data,cache,state,runtime}
  chmod 700 "$scratch"/runtime
  # The session gets a process group of its own, so that one signal reaches the bus, the keyring
  # and the program even if dbus-run-session dies first.
  set -m
  env -u DBUS_SESSION_BUS_ADDRESS \
    HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" \
    XDG_CACHE_HOME="$scratch/cache" XDG_STATE_HOME="$scratch/state" XDG_RUNTIME_DIR="$scratch/runtime" \
    ORBIKA_KEYRING_SESSION="$scratch" \
    dbus-run-session -- "$0" "$@" &
  session=$!
  set +m
  trap 'kill -TERM -- "-$session" 2>/dev/null || true; wait "$session" 2>/dev/null || true; rm -rf "$scratch"' EXIT
  status=0
  wait "$session" || status=$?
  exit "$status"
fi

# Inner half, on the private bus. The daemon stays in the foreground so that we hold its process id;
# --unlock creates the "login" collection (the default one) from the password on standard input.
gnome-keyring-daemon --foreground --unlock --components=secrets <<<"orbika-test" \
  >"$ORBIKA_KEYRING_SESSION/keyring.log" 2>&1 &
keyring=$!
program=""
stop() {
  if [[ -n "$program" ]]; then kill -TERM "$program" 2>/dev/null || true; fi
  kill -TERM "$keyring" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop EXIT

# Waiting for the name (rather than calling at once) keeps D-Bus activation from starting a second,
# locked daemon.
if ! gdbus wait --session --timeout 30 org.freedesktop.secrets; then
  echo "with-keyring: gnome-keyring-daemon did not appear on the bus" >&2
  cat "$ORBIKA_KEYRING_SESSION/keyring.log" >&2
  exit 1
fi

export ORBIKA_TEST_KEYRING=1
unset ORBIKA_KEYRING_SESSION
"$@" &
program=$!
status=0
wait "$program" || status=$?
program=""
exit "$status"
