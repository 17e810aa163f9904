#!/usr/bin/env bash
# What the agent adds to a card payment beyond the terminal's own time and the journal's disk syncs:
# builds the release preset's payment_overhead_bench and runs it. One payment turn of the payment
# runner, with the simulator approving at once, against the fake service on 127.0.0.1, is timed with
# the journal on disk (every commit synced) and on /dev/shm (syncs next to free); the journal's four
# writes and the simulator are timed alone for the subtraction.
#
#   bench/payment_overhead.sh [extra benchmark flags]
#
# BUILD_DIR=<dir> runs the program of an existing build instead of building the release preset.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -n ${BUILD_DIR:-} ]]; then
  build=$BUILD_DIR
else
  build=build/release
  cmake --preset release >/dev/null
  cmake --build --preset release --target payment_overhead_bench
fi
bench=$(realpath "$build/bench/payment_overhead_bench")

# No test or benchmark may see the printers of the computer it runs on, nor the user's keyring.
unset DBUS_SESSION_BUS_ADDRESS
export CUPS_SERVER=/nonexistent/cupsd.sock

json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$json" --benchmark_out_format=json "$@"

# The medians, in milliseconds per payment.
python3 - "$json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
def median(name):
    for b in runs:
        if b["run_name"] == name and b.get("aggregate_name") == "median":
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
            return b["real_time"] * scale
    sys.exit(f"no median for {name}")
disk = median("BM_PaymentTurn/disk/min_time:2.000/real_time")
tmpfs = median("BM_PaymentTurn/tmpfs/min_time:2.000/real_time")
writes_disk = median("BM_JournalWrites/disk/min_time:2.000/real_time")
writes_tmpfs = median("BM_JournalWrites/tmpfs/min_time:2.000/real_time")
terminal = median("BM_Terminal")
print()
print(f"payment turn, journal on disk:      {disk:8.3f} ms")
print(f"payment turn, journal on tmpfs:     {tmpfs:8.3f} ms")
print(f"journal syncs per payment (disk):   {writes_disk - writes_tmpfs:8.3f} ms")
print(f"terminal (simulator) per payment:   {terminal:8.3f} ms")
print(f"agent overhead without syncs:       {tmpfs - terminal:8.3f} ms per payment (target < 5 ms)")
print(f"agent overhead with syncs:          {disk - terminal:8.3f} ms per payment")
PY
