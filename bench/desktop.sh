#!/usr/bin/env bash
# What the control panel costs: builds the release preset's desktop_bench and runs it in a private
# home, inside a private keyring (tests/support/with-keyring.sh) and a private CUPS scheduler
# (tests/support/private-cupsd.sh) with ten raw queues made here, so that the state is built from a
# real keyring and real printers without touching the computer's own. Prints the medians of five
# repetitions in milliseconds, each beside its goal.
#
#   bench/desktop.sh [extra benchmark flags]
#
# BUILD_DIR=<dir> runs the program of an existing build instead of building the release preset.
set -euo pipefail
cd "$(dirname "$0")/.."

queues=10

if [[ -n ${BUILD_DIR:-} ]]; then
  build=$BUILD_DIR
else
  build=build/release
  cmake --preset release >/dev/null
  cmake --build --preset release -j2 --target desktop_bench
fi
bench=$(realpath "$build/bench/desktop_bench")
support=$(realpath tests/support)

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
# A private home; the keyring and the scheduler bring their own bus and socket.
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_STATE_HOME=$home/state XDG_RUNTIME_DIR=$home/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS

# Raw queues that point at 127.0.0.1; nothing is printed on them.
inner='for ((i = 1; i <= $1; i++)); do
  lpadmin -p "bench-$i" -E -v "socket://127.0.0.1:9100" -o printer-is-shared=false || exit 1
done
shift
exec "$@"'

json=$home/out.json
"$support/with-keyring.sh" "$support/private-cupsd.sh" bash -c "$inner" queues "$queues" \
  "$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$json" --benchmark_out_format=json "$@"

python3 - "$json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
def median(prefix):
    for b in runs:
        if b["run_name"].startswith(prefix) and b.get("aggregate_name") == "median":
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
            return b["real_time"] * scale
    sys.exit(f"no median for {prefix}")
state = median("BM_State/")
printers = median("BM_StatePrinters/")
token = median("BM_StateToken/")
bridge = median("BM_BridgeState/")
alone = median("BM_PrintDuringPageCalls/0/")
busy = median("BM_PrintDuringPageCalls/20/")
def verdict(ok):
    return "met" if ok else "MISSED"
print()
print(f"state built:                    {state:8.3f} ms   (goal < 2 ms: {verdict(state < 2)})")
print(f"  of which the printer listing: {printers:8.3f} ms")
print(f"  of which the keyring's token:  {token:8.3f} ms")
print(f"State over the bridge:          {bridge:8.3f} ms   (goal < 3 ms: {verdict(bridge < 3)})")
print(f"print alone:                    {alone:8.3f} ms")
print(f"print beside 20 page calls:     {busy:8.3f} ms")
print(f"delay from the page calls:      {busy - alone:8.3f} ms   (goal <= 50 ms: {verdict(busy - alone <= 50)})")
PY
