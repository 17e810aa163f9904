#!/usr/bin/env bash
# Inside tests/support/with-keyring.sh: replaces the session's gnome-keyring-daemon with a new one
# that unlocks the same keyring, so that a test can see a client survive the restart. The new daemon
# is in the caller's process group, which with-keyring.sh ends.
set -euo pipefail

owner_pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets | sed -E 's/^\(uint32 ([0-9]+),\)$/\1/')
kill -TERM "$owner_pid"
# Until the name is free, a new daemon would only hand its work to the old one.
for ((i = 0; i < 300; i++)); do
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q false && break
  sleep 0.1
done
# The password with-keyring.sh made the keyring with.
gnome-keyring-daemon --foreground --unlock --components=secrets <<<"orbika-test" >/dev/null 2>&1 &
gdbus wait --session --timeout 30 org.freedesktop.secrets
