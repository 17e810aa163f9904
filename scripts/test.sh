#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every
# test suite, then gives each fuzzer a few seconds, then builds and checks the Debian package. The
# Windows program is cross-built meanwhile, at low priority while the Linux suites mostly wait, and
# last its suites and end-to-end test run under Wine and its .zip is packed and checked.
# ORBIKA_SKIP_WINDOWS=1 leaves the Windows part out, and says so at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each step's end, with the time since the start: where the time goes on a fresh machine.
done_after() { echo "test.sh: $1 done after $SECONDS s"; }

windows=1
if [[ ${ORBIKA_SKIP_WINDOWS:-} == 1 ]]; then
  windows=0
  echo "test.sh: ORBIKA_SKIP_WINDOWS=1: the Windows build and its tests will be SKIPPED"
fi

scripts/install-deps.sh
((windows)) && scripts/install-deps.sh windows

jobs=$(nproc)
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
done_after "installing and the dev build"

windows_build=""
windows_log=build/windows-build.log
if ((windows)); then
  # A process group of its own, so that a failing Linux step stops the whole build with it.
  setsid nice -n 19 scripts/build-windows.sh >"$windows_log" 2>&1 &
  windows_build=$!
  trap '[[ -n $windows_build ]] && kill -- "-$windows_build" 2>/dev/null; true' EXIT
fi

ctest --preset dev -j "$jobs"
done_after "the Linux suites"

scripts/fuzz.sh "${FUZZ_SECONDS:-5}"
done_after "the fuzzers"

# So that a failing test shows first: the Debian package, from the release tree.
scripts/package.sh
done_after "the Debian package"

if ((windows)); then
  status=0
  wait "$windows_build" || status=$?
  windows_build=""
  if ((status != 0)); then
    cat "$windows_log" >&2
    echo "test.sh: the Windows cross-build failed ($windows_log)" >&2
    exit "$status"
  fi
  done_after "the Windows cross-build"
  scripts/test-windows.sh
  done_after "the Windows suites"
  scripts/package-windows.sh
  done_after "the Windows .zip"
else
  echo "test.sh: SKIPPED the Windows build, its tests under Wine and its .zip (ORBIKA_SKIP_WINDOWS=1)"
fi
