#!/usr/bin/env bash
# Runs the reference receipts (bench/data) through orbika-receipt on both paper widths and checks
# the PNG and ESC/POS bytes against tests/unit/testdata/receipts.sha256. The Linux and the Windows
# build check the same list, so a receipt prints the same bytes from either.
#   receipt-hashes.sh [--write] COMMAND...   (COMMAND: the program, with `wine` before it for Windows)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
pinned=$root/tests/unit/testdata/receipts.sha256
write=
if [[ ${1:-} == --write ]]; then write=1; shift; fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for doc in receipt tallest; do
  for paper in 58 80; do
    "$@" --paper "$paper" --png "$out/$doc-$paper.png" --escpos "$out/$doc-$paper.escpos" \
      "$root/bench/data/$doc.json"
  done
done
cd "$out"
if [[ -n $write ]]; then
  sha256sum -- * >"$pinned"
else
  sha256sum --check --strict "$pinned"
fi
