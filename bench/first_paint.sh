#!/usr/bin/env bash
# How soon the control panel shows after a click on the tray icon: the release orbika-agent, paired
# with orbika-fake-service and started hidden, runs on a private X display with a window manager and
# a stand-in panel (tests/platform/with-display.sh, bench/sni_watcher). Each round clicks the icon
# (Activate over D-Bus) and times, with bench/first_paint_probe, the window mapped, the page's first
# paint and the page fully rendered; then closes the window. The first round starts the window's
# process; the later ones show the kept window again, and the last round follows a restart of the
# window's process after its hidden period (ORBIKA_WINDOW_HIDDEN_MS, shortened here).
#
#   bench/first_paint.sh [rounds]     (default 3, then one after the hidden period)
#
# Builds the release preset first; BUILD_DIR=<dir> measures the programs of an existing build instead.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-3}

if [[ -n ${BUILD_DIR:-} ]]; then
  build=$BUILD_DIR
else
  build=build/release
  cmake --preset release >/dev/null
  cmake --build --preset release -j2 --target orbika-agent orbika-fake-service sni_watcher first_paint_probe
fi
agent_bin=$(realpath "$build/src/orbika-agent")
fake_bin=$(realpath "$build/tools/fake-service/orbika-fake-service")
watcher_bin=$(realpath "$build/bench/sni_watcher")
probe_bin=$(realpath "$build/bench/first_paint_probe")

inner='set -euo pipefail
agent_bin=$1 fake_bin=$2 watcher_bin=$3 probe_bin=$4 rounds=$5
export CUPS_SERVER=$HOME/no-cupsd.sock ORBIKA_WINDOW_HIDDEN_MS=3000
pids=()
trap '"'"'kill -TERM "${pids[@]}" 2>/dev/null; wait'"'"' EXIT
"$watcher_bin" & pids+=($!)
"$fake_bin" --pair --poll-seconds 2 --heartbeat-seconds 20 >"$HOME/fake.log" & pids+=($!)
for _ in $(seq 100); do grep -q "^listening" "$HOME/fake.log" 2>/dev/null && break; sleep 0.1; done
"$agent_bin" --hidden --no-autostart >"$HOME/agent.out" 2>"$HOME/agent.err" & agent=$!; pids+=($agent)
item=org.kde.StatusNotifierItem-$agent-1
for _ in $(seq 100); do
  gdbus call --session --dest "$item" --object-path /StatusNotifierItem \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Id >/dev/null 2>&1 && break
  sleep 0.1
done
sleep 3  # the agent settles: paired, online, idle
click() {
  "$probe_bin" gdbus call --session --dest "$item" --object-path /StatusNotifierItem \
    --method org.kde.StatusNotifierItem.Activate 0 0 >"$HOME/round" || { cat "$HOME/agent.err" >&2; exit 1; }
  sed "s/^/  /" "$HOME/round"
  wmctrl -c "Orbika Agent"
  sleep 1
}
for round in $(seq "$rounds"); do
  if ((round == 1)); then echo "click $round (starts the window process):"; else echo "click $round (window kept):"; fi
  click
done
sleep 4  # past the hidden period: the window process ends
echo "click after the hidden period (starts the window process again):"
click'

exec tests/platform/with-display.sh bash -c "$inner" bash "$agent_bin" "$fake_bin" "$watcher_bin" "$probe_bin" "$rounds"
