#!/usr/bin/env bash
# Installs what is needed, builds the agent and the demo programs (release) and runs the agent
# without a window until Ctrl+C. Arguments go to the agent instead of --headless, e.g.
# scripts/run.sh --pair CODE. The copy in the build tree never touches the user's autostart entry.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target orbika-agent orbika-receipt orbika-fake-service orbika-fake-printer
exec build/release/src/orbika-agent --no-autostart "${@:---headless}"
