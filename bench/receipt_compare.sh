#!/usr/bin/env bash
# Our receipt pipeline against the fastest raster anchor (Node + @napi-rs/canvas with a hand-written
# threshold and pack, "canvas-manual" in ../shared/anchors/receipt-perf beside the project) on the same receipt, in
# one run: warm medians side by side and their ratio, then our tallest receipt and a whole cold
# orbika-receipt process. Needs node and npm for the anchor and hyperfine for the cold figure.
#
#   bench/receipt_compare.sh            # ROUNDS=3 rounds, alternating ours and the anchor
#   ANCHORS=/path/to/receipt-perf bench/receipt_compare.sh
set -euo pipefail
cd "$(dirname "$0")/.."

anchors=${ANCHORS:-$(dirname "$PWD")/shared/anchors/receipt-perf}
work=${WORK:-/tmp/orbika-receipt-compare}
build=${BUILD:-build/render-release}
rounds=${ROUNDS:-3}
receipt=bench/data/receipt.json

for tool in node npm jq; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done

# Our side, optimised.
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBIKA_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j 2 --target receipt_bench orbika-receipt >/dev/null

# The anchor from a writable copy (its folder may be read-only); the same receipt as ours.
if [[ ! -d $work/node_modules/@napi-rs/canvas ]]; then
  mkdir -p "$work"
  cp -r "$anchors"/. "$work"/
  (cd "$work" && npm ci --no-audit --no-fund >/dev/null)
fi
cmp -s "$receipt" "$work/receipt.json" || { echo "bench/data/receipt.json differs from the anchor's" >&2; exit 1; }

ours=()
theirs=()
for round in $(seq "$rounds"); do
  json=$(taskset -c 1 "$build/bench/receipt_bench" --benchmark_filter='^BM_Receipt/' \
    --benchmark_repetitions=10 --benchmark_format=json 2>/dev/null)
  ours+=("$(jq '[.benchmarks[] | select(.aggregate_name == "median")][0].real_time' <<<"$json")")
  json=$(cd "$work" && taskset -c 1 node anchor_canvas.js receipt.json --encoder manual --iters 300 --warmup 50)
  theirs+=("$(jq '.median_ms * 1000' <<<"$json")")
  printf 'round %d: ours %8.1f us   canvas-manual %8.1f us\n' "$round" "${ours[-1]}" "${theirs[-1]}"
done

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
m_ours=$(median "${ours[@]}")
m_theirs=$(median "${theirs[@]}")
echo
echo "warm, one receipt at 576 dots (decode, validate, render, encode), median of rounds:"
printf '  orbika        %8.1f us\n  canvas-manual %8.1f us\n  ratio         %8.1fx\n' \
  "$m_ours" "$m_theirs" "$(awk -v a="$m_theirs" -v b="$m_ours" 'BEGIN {print a / b}')"

echo
echo "tallest receipt (40,006 rows), warm:"
json=$(taskset -c 1 "$build/bench/receipt_bench" --benchmark_filter='^BM_TallestReceipt' \
  --benchmark_repetitions=10 --benchmark_format=json 2>/dev/null)
printf '  median %.2f ms\n' "$(jq '[.benchmarks[] | select(.aggregate_name == "median")][0].real_time' <<<"$json")"
if [[ -x /usr/bin/time ]]; then
  rss=$(/usr/bin/time -v "$build/tools/receipt/orbika-receipt" --escpos /dev/null bench/data/tallest.json 2>&1 |
    awk '/Maximum resident set size/ {print $6}')
  printf '  peak RSS of orbika-receipt %.1f MiB\n' "$(awk -v k="$rss" 'BEGIN {print k / 1024}')"
fi

if command -v hyperfine >/dev/null; then
  echo
  echo "cold: one whole orbika-receipt process for the receipt"
  hyperfine -N --warmup 3 --runs 50 --export-json "$work/cold.json" \
    "$build/tools/receipt/orbika-receipt --escpos /dev/null $receipt" >/dev/null
  jq -r '.results[0] | "  median \(.median * 1000 | . * 100 | round / 100) ms (mean \(.mean * 1000 | . * 100 | round / 100) ± \(.stddev * 1000 | . * 100 | round / 100) ms)"' "$work/cold.json"
else
  echo "hyperfine is missing: no cold figure (scripts/install-deps.sh installs it)"
fi
