#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every
# test suite, then gives each fuzzer a few seconds; last it builds and checks the Debian package.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs"

scripts/fuzz.sh "${FUZZ_SECONDS:-5}"

# Last, so that a failing test shows first: the Debian package, from the release tree.
scripts/package.sh
