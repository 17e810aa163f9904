#!/usr/bin/env bash
# What the headless agent costs while it idles: starts the release orbika-agent against
# orbika-fake-service in a private home, lets it idle through several poll intervals and reports the
# CPU time it used between polls, its resident memory, and whether one TCP connection carried every
# request.
#
#   bench/idle_agent.sh [poll intervals]     (default 15, of 2 seconds each, one heartbeat in 20 s)
#
# Builds the release preset first; BUILD_DIR=<dir> measures the programs of an existing build instead.
set -euo pipefail
cd "$(dirname "$0")/.."

intervals=${1:-15}
poll_seconds=2
heartbeat_seconds=20

if [[ -n ${BUILD_DIR:-} ]]; then
  build=$BUILD_DIR
else
  build=build/release
  cmake --preset release >/dev/null
  cmake --build --preset release --target orbika-agent orbika-fake-service
fi
agent_bin=$(realpath "$build/src/orbika-agent")
fake_bin=$(realpath "$build/tools/fake-service/orbika-fake-service")

home=$(mktemp -d)
agent_pid=
fake_pid=
cleanup() {
  [[ -n $agent_pid ]] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  [[ -n $fake_pid ]] && kill -TERM "$fake_pid" 2>/dev/null && wait "$fake_pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT

# A private home. Without a session bus the device token goes to its owner-only file; the spooler
# is asked at a socket where nothing listens, so every computer does the same work.
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_STATE_HOME=$home/state XDG_RUNTIME_DIR=$home/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
export CUPS_SERVER=$home/no-cupsd.sock

coproc FAKE { exec "$fake_bin" --pair --poll-seconds "$poll_seconds" --heartbeat-seconds "$heartbeat_seconds"; }
fake_pid=$FAKE_PID
fake_out=${FAKE[0]}

# The requests arrive as "<method> <path> <client port>" lines; every client port is kept.
declare -A ports=()
requests=0
heartbeats=0
polls=0
next_request() {
  local method path port
  read -r -t 120 -u "$fake_out" method path port || { echo "the fake service went quiet" >&2; exit 1; }
  ports[$port]=1
  requests=$((requests + 1))
  case "$method $path" in
    "POST /api/print-agent/heartbeat") heartbeats=$((heartbeats + 1)) ;;
    "GET /api/print-agent/jobs/next") polls=$((polls + 1)) ;;
  esac
  last="$method $path"
}
next_poll() {
  local seen=$polls
  while ((polls == seen)); do next_request; done
}

read -r -t 30 -u "$fake_out" word url || { echo "the fake service did not start" >&2; exit 1; }
[[ $word == listening ]] || { echo "unexpected: $word $url" >&2; exit 1; }

"$agent_bin" --headless &
agent_pid=$!

# The CPU time of all threads: clock ticks from stat, nanoseconds from each thread's schedstat.
ticks() { local s; s=$(<"/proc/$agent_pid/stat"); s=${s##*) }; awk '{ print $12 + $13 }' <<<"$s"; }
cpu_ns() { cat /proc/"$agent_pid"/task/*/schedstat | awk '{ n += $1 } END { print n }'; }
switches() {
  cat /proc/"$agent_pid"/task/*/status | awk '/^(voluntary|nonvoluntary)_ctxt_switches/ { n += $2 } END { print n }'
}
# "tid:switches" for every thread.
thread_switches() {
  local task
  for task in /proc/"$agent_pid"/task/*; do
    echo "${task##*/}:$(awk '/^(voluntary|nonvoluntary)_ctxt_switches/ { n += $2 } END { print n }' "$task/status")"
  done
}
status_kib() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$agent_pid/status"; }

# Start-up and the first turns are not idling: the window opens at the third poll.
next_poll
next_poll
next_poll
start_requests=$requests
start_heartbeats=$heartbeats
start_ticks=$(ticks)
start_ns=$(cpu_ns)
start_switches=$(switches)
mapfile -t start_threads < <(thread_switches)
interval_ns=()
previous_ns=$start_ns
for ((i = 0; i < intervals; i++)); do
  next_poll
  now_ns=$(cpu_ns)
  interval_ns+=($((now_ns - previous_ns)))
  previous_ns=$now_ns
done
end_ticks=$(ticks)
end_ns=$(cpu_ns)
end_switches=$(switches)
mapfile -t end_threads < <(thread_switches)
window_requests=$((requests - start_requests))
window_heartbeats=$((heartbeats - start_heartbeats))
rss=$(status_kib VmRSS)
hwm=$(status_kib VmHWM)
anon=$(status_kib RssAnon)
pss=$(awk '$1 == "Pss:" { print $2 }' "/proc/$agent_pid/smaps_rollup")
threads=$(ls /proc/"$agent_pid"/task | wc -l)
if [[ -n ${SHOW_MAPS:-} ]]; then
  # Resident KiB per mapped file (anonymous memory as "[anon]"), largest first.
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6) ? $6 : "[anon]" } $1 == "Rss:" { rss[name] += $2 }
    END { for (n in rss) if (rss[n] > 0) printf "%6d KiB  %s\n", rss[n], n }' "/proc/$agent_pid/smaps" | sort -rn
fi

kill -TERM "$agent_pid"
agent_status=0
wait "$agent_pid" || agent_status=$?
agent_pid=
until [[ $last == "POST /api/print-agent/goodbye" ]]; do next_request; done

hz=$(getconf CLK_TCK)
woken=0
for i in "${!end_threads[@]}"; do
  [[ ${end_threads[$i]} != "${start_threads[$i]:-}" ]] && woken=$((woken + 1))
done
sorted=$(printf '%s\n' "${interval_ns[@]}" | sort -n)
median_ns=$(sed -n "$(((intervals + 1) / 2))p" <<<"$sorted")
max_ns=$(tail -n 1 <<<"$sorted")

awk -v intervals="$intervals" -v poll="$poll_seconds" -v hb="$window_heartbeats" \
  -v reqs="$window_requests" -v ticks=$((end_ticks - start_ticks)) -v hz="$hz" \
  -v ns=$((end_ns - start_ns)) -v median="$median_ns" -v max="$max_ns" \
  -v sw=$((end_switches - start_switches)) -v threads="$threads" -v woken="$woken" \
  -v rss="$rss" -v hwm="$hwm" -v anon="$anon" -v pss="$pss" 'BEGIN {
  printf "idle window       %d poll intervals of %d s, %d heartbeats, %d requests\n", intervals, poll, hb, reqs
  printf "cpu, stat         %d ticks (%.0f ms): utime + stime over the window\n", ticks, ticks * 1000 / hz
  printf "cpu, schedstat    %.2f ms in all, %.3f ms per poll interval (median %.3f, max %.3f)\n", ns / 1e6, ns / 1e6 / intervals, median / 1e6, max / 1e6
  printf "wake-ups          %.1f context switches per poll interval; %d of %d threads ran in the window\n", sw / intervals, woken, threads
  printf "memory            VmRSS %.1f MiB, VmHWM %.1f MiB; private (RssAnon) %.1f MiB, proportional (Pss) %.1f MiB\n", rss / 1024, hwm / 1024, anon / 1024, pss / 1024
}'
echo "connections       ${#ports[@]} client port(s) for all $requests requests: ${!ports[*]}"
echo "agent exit        $agent_status"

verdict=0
((hwm < 15 * 1024)) || { echo "over target: resident memory peaked at $hwm KiB (target under 15 MiB)"; verdict=1; }
((${#ports[@]} == 1)) || { echo "over target: more than one connection"; verdict=1; }
((agent_status == 0)) || verdict=1
exit "$verdict"
