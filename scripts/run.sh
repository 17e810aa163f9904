#!/usr/bin/env bash
# Installs what is needed, builds the agent (release) and runs it without a window until Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target orbika-agent
exec build/release/src/orbika-agent --headless "$@"
