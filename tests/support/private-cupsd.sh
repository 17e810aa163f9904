#!/usr/bin/env bash
# Runs a program against a private CUPS scheduler of its own, with CUPS_SERVER pointing at it and
# ORBIKA_TEST_CUPSD=1 set, so that printing tests never touch the computer's real printers. The
# scheduler keeps everything (configuration, spool, logs) in a temporary directory and listens only on
# a Unix socket there; it is gone when this script returns, also when a test crashes or the script is
# ended by a signal. The program's exit status is returned.
#
#   tests/support/private-cupsd.sh <program> [arguments...]
#
# Queues are the tests' business. CUPS 2.4 still accepts "lpadmin -m raw" but warns that raw queues
# are deprecated; a queue without any driver ("lpadmin -p NAME -E -v socket://HOST:PORT") is raw as
# well and draws no warning, so that is what the tests create.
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

scratch=$(mktemp -d "${TMPDIR:-/tmp}/orbika-cupsd.XXXXXX")
cupsd_pid=""
program=""
stop() {
  if [[ -n "$program" ]]; then kill -TERM "$program" 2>/dev/null || true; fi
  if [[ -n "$cupsd_pid" ]]; then kill -TERM "$cupsd_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap stop EXIT

# Run as root, cupsd starts backends and filters as User, so that user must be able to reach the
# spool and temporary directories; run as anyone else, it can only be that user.
if (($(id -u) == 0)); then
  user=lp group=lp system_group=root
else
  user=$(id -un) group=$(id -gn) system_group=$(id -gn)
fi
chmod 755 "$scratch"
mkdir -p "$scratch"/{spool,tmp,cache,state,log}

cat >"$scratch/cups-files.conf" <<CONF
ServerRoot $scratch
RequestRoot $scratch/spool
TempDir $scratch/tmp
CacheDir $scratch/cache
StateDir $scratch/state
ErrorLog $scratch/log/error_log
AccessLog $scratch/log/access_log
PageLog $scratch/log/page_log
Printcap $scratch/printcap
User $user
Group $group
SystemGroup $system_group
CONF

# No network listener, no sharing or browsing, and every operation open to every local client, so
# that lpadmin works without authentication.
cat >"$scratch/cupsd.conf" <<CONF
Listen $scratch/cups.sock
LogLevel info
Browsing No
BrowseLocalProtocols none
WebInterface No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF

export CUPS_SERVER="$scratch/cups.sock"
# The scheduler stays in the foreground so that we hold its process id; setpriv makes the kernel end
# it should this script be killed outright, before its EXIT trap could.
setpriv --pdeathsig KILL -- cupsd -f -c "$scratch/cupsd.conf" -s "$scratch/cups-files.conf" \
  >"$scratch/log/cupsd.out" 2>&1 &
cupsd_pid=$!

# cupsd gives no signal when it is ready, so ask it until it answers.
ready=""
for _ in $(seq 300); do
  if ! kill -0 "$cupsd_pid" 2>/dev/null; then break; fi
  if [[ $(lpstat -r 2>/dev/null) == "scheduler is running" ]]; then
    ready=1
    break
  fi
  sleep 0.1
done
if [[ -z "$ready" ]]; then
  echo "private-cupsd: cupsd did not answer on $CUPS_SERVER" >&2
  cat "$scratch/log/cupsd.out" "$scratch/log/error_log" >&2 2>/dev/null || true
  exit 1
fi

export ORBIKA_TEST_CUPSD=1
setpriv --pdeathsig KILL -- "$@" &
program=$!
status=0
wait "$program" || status=$?
program=""
exit "$status"
