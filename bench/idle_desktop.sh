#!/usr/bin/env bash
# What the agent costs on a desktop while only its tray icon shows: starts the release orbika-agent
# paired with orbika-fake-service and started hidden, as autostart runs it, on a private session bus
# (with its keyring, tests/support/with-keyring.sh) where a stand-in panel shows tray icons. After it
# has settled, reports the resident and proportional memory of the agent's whole process tree and
# the CPU time it used over an idle period between polls.
#
#   bench/idle_desktop.sh [idle seconds]     (default 30; polls every 2 s, a heartbeat every 20 s)
#
# Builds the release preset first; BUILD_DIR=<dir> measures the programs of an existing build instead.
set -euo pipefail
cd "$(dirname "$0")/.."

idle=${1:-30}

if [[ -n ${BUILD_DIR:-} ]]; then
  build=$BUILD_DIR
else
  build=build/release
  cmake --preset release >/dev/null
  cmake --build --preset release -j2 --target orbika-agent orbika-fake-service sni_watcher
fi
agent_bin=$(realpath "$build/src/orbika-agent")
fake_bin=$(realpath "$build/tools/fake-service/orbika-fake-service")
watcher_bin=$(realpath "$build/bench/sni_watcher")

# Inside the private session: the panel, the service (which pairs this home), then the agent.
inner='set -euo pipefail
agent_bin=$1 fake_bin=$2 watcher_bin=$3 idle=$4
export CUPS_SERVER=$HOME/no-cupsd.sock
unset DISPLAY WAYLAND_DISPLAY
pids=()
trap '"'"'kill -TERM "${pids[@]}" 2>/dev/null; wait'"'"' EXIT
"$watcher_bin" & pids+=($!)
"$fake_bin" --pair --poll-seconds 2 --heartbeat-seconds 20 >"$HOME/fake.log" & pids+=($!)
for _ in $(seq 100); do grep -q "^listening" "$HOME/fake.log" 2>/dev/null && break; sleep 0.1; done
"$agent_bin" --hidden --no-autostart >"$HOME/agent.out" 2>"$HOME/agent.err" & agent=$!; pids+=($agent)
sleep 10

tree() { local p=$1; echo "$p"; for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do tree "$c"; done; }
kib() { awk -v k="$1" '"'"'$1 == k":" { n += $2 } END { print n + 0 }'"'"' $(for p in $(tree "$agent"); do echo /proc/$p/smaps_rollup; done); }
ticks() { local s; s=$(<"/proc/$agent/stat"); s=${s##*) }; awk '"'"'{ print $12 + $13 }'"'"' <<<"$s"; }

grep -q "^POST /api/print-agent/heartbeat" "$HOME/fake.log" || { echo "the agent never reached the service" >&2; exit 1; }
before=$(ticks)
sleep "$idle"
after=$(ticks)
hz=$(getconf CLK_TCK)
printf "process tree: %s\n" "$(for p in $(tree "$agent"); do ps -o comm= -p "$p"; done | paste -sd, -)"
printf "resident (RSS): %.1f MiB   (goal under 20 MiB)\n" "$(awk -v k="$(kib Rss)" '"'"'BEGIN { print k / 1024 }'"'"')"
printf "proportional (PSS): %.1f MiB   (goal under 15 MiB)\n" "$(awk -v k="$(kib Pss)" '"'"'BEGIN { print k / 1024 }'"'"')"
printf "CPU over %d s idle: %d ms (%d polls of 2 s)\n" "$idle" "$(( (after - before) * 1000 / hz ))" "$(( idle / 2 ))"'

exec tests/support/with-keyring.sh bash -c "$inner" bash "$agent_bin" "$fake_bin" "$watcher_bin" "$idle"
