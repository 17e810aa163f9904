#!/usr/bin/env bash
# Builds with ThreadSanitizer and runs the tests where threads meet: the agent loop and its
# supervisor, payments, printing, the HTTP client and the real program end to end (not its window,
# whose GTK and WebKit are not built for ThreadSanitizer). A separate tree, so it is not part of the
# test command's time.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$(nproc)"
ctest --preset tsan -j "$(nproc)"
