#!/bin/sh
# Runs the page tests with Node's test runner; without the npm packages they are skipped, saying so.
set -eu
root=$1
shift
if [ ! -d "$root/node_modules/playwright-core" ]; then
  echo "page_tests skipped: $root/node_modules is missing; scripts/install-deps.sh installs it (npm ci)"
  exit 77
fi
exec node --test --test-timeout=120000 "$@"
