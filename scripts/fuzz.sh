#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# each for the given number of seconds (default 60). A crash, leak or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
cmake --preset fuzz >/dev/null
targets=()
for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}"

# Inputs as large as the largest outside input (a 1 MiB reply), and one nested 100,000 levels deep
# to start from: deep nesting is what a few kilobytes cannot reach.
max_len=1048576
deep=build/fuzz/seeds-deep
mkdir -p "$deep"
printf '%*s' 100000 '' | tr ' ' '[' >"$deep/arrays.json"

for name in "${targets[@]}"; do
  fuzzer=build/fuzz/fuzz/$name
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=("$deep")
  [[ -d fuzz/seeds/$name ]] && seeds+=("fuzz/seeds/$name")
  echo "== $name for ${seconds}s"
  "$fuzzer" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" "${seeds[@]}" \
    2>"build/fuzz/$name.log" || { tail -n 60 "build/fuzz/$name.log"; exit 1; }
  tail -n 1 "build/fuzz/$name.log"
done
