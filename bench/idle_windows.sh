#!/usr/bin/env bash
# What the headless Windows program costs while it idles under Wine: pairs orbika-agent.exe with
# orbika-fake-service (the Linux release build's) in a throwaway Wine prefix, lets it idle through
# several poll intervals and reports the CPU time that it and the wineserver used between polls, its
# resident memory and the size of the program file.
#
#   bench/idle_windows.sh [poll intervals]     (default 15, of 2 seconds each, one heartbeat in 20 s)
#
# Builds both first: the Windows program (scripts/build-windows.sh) and the release fake service.
set -euo pipefail
cd "$(dirname "$0")/.."

intervals=${1:-15}
poll_seconds=2
heartbeat_seconds=20

scripts/build-windows.sh --target orbika-agent >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release --target orbika-fake-service >/dev/null
agent_exe=$(realpath build/windows/src/orbika-agent.exe)
fake_bin=$(realpath build/release/tools/fake-service/orbika-fake-service)

WINEPREFIX=$(mktemp -d /tmp/wine.XXXXXX)
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
unset DISPLAY
# The spooler is asked at a socket where nothing listens, so every computer does the same work.
export CUPS_SERVER=$WINEPREFIX/no-cupsd.sock
agent_pid=
fake_pid=
cleanup() {
  [[ -n $agent_pid ]] && kill -KILL "$agent_pid" 2>/dev/null
  [[ -n $fake_pid ]] && kill -TERM "$fake_pid" 2>/dev/null
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
wineserver -p >/dev/null 2>&1
wine wineboot --init >/dev/null 2>&1

coproc FAKE { exec "$fake_bin" --poll-seconds "$poll_seconds" --heartbeat-seconds "$heartbeat_seconds"; }
fake_pid=$FAKE_PID
fake_out=${FAKE[0]}
read -r -t 30 -u "$fake_out" word url || { echo "the fake service did not start" >&2; exit 1; }
[[ $word == listening ]] || { echo "unexpected: $word $url" >&2; exit 1; }

polls=0
next_poll() {
  local method path port seen=$polls
  while ((polls == seen)); do
    read -r -t 120 -u "$fake_out" method path port || { echo "the fake service went quiet" >&2; exit 1; }
    [[ "$method $path" == "GET /api/print-agent/jobs/next" ]] && polls=$((polls + 1))
  done
}

wine "$agent_exe" --pair 123456 --server "$url" --no-autostart </dev/null >/dev/null
wine "$agent_exe" --headless --no-autostart </dev/null >"$WINEPREFIX/agent.out" 2>&1 &
agent_pid=$!
server_pid=$(pgrep -n wineserver)

ticks() { local s; s=$(<"/proc/$1/stat"); s=${s##*) }; awk '{ print $12 + $13 }' <<<"$s"; }
status_kib() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$agent_pid/status"; }

# Start-up and the first turns are not idling: the window opens at the third poll.
next_poll
next_poll
next_poll
start_agent=$(ticks "$agent_pid")
start_server=$(ticks "$server_pid")
for ((i = 0; i < intervals; i++)); do next_poll; done
agent_ticks=$(($(ticks "$agent_pid") - start_agent))
server_ticks=$(($(ticks "$server_pid") - start_server))
rss=$(status_kib VmRSS)
hwm=$(status_kib VmHWM)
anon=$(status_kib RssAnon)
hz=$(getconf CLK_TCK)

awk -v intervals="$intervals" -v poll="$poll_seconds" -v a="$agent_ticks" -v s="$server_ticks" -v hz="$hz" \
  -v rss="$rss" -v hwm="$hwm" -v anon="$anon" 'BEGIN {
  printf "idle window       %d poll intervals of %d s\n", intervals, poll
  printf "cpu, agent        %d ticks (%.0f ms, %.1f ms per poll interval)\n", a, a * 1000 / hz, a * 1000 / hz / intervals
  printf "cpu, wineserver   %d ticks (%.0f ms, %.1f ms per poll interval)\n", s, s * 1000 / hz, s * 1000 / hz / intervals
  printf "memory            VmRSS %.1f MiB, VmHWM %.1f MiB; private (RssAnon) %.1f MiB\n", rss / 1024, hwm / 1024, anon / 1024
}'
x86_64-w64-mingw32-strip -o "$WINEPREFIX/stripped.exe" "$agent_exe"
echo "program file      $(stat -c %s "$agent_exe") bytes; $(stat -c %s "$WINEPREFIX/stripped.exe") stripped, as shipped"
