#!/usr/bin/env bash
# Builds everything and runs all tests: unit tests on a scripted line, the
# built program against the virtual board on a pseudo-terminal, the live page
# in a browser, then the Windows build under wine against the same board; last
# the .deb and the Windows .zip. One line per stage; a stage that fails shows its whole output
# (every stage's output is kept in build-logs/).
set -euo pipefail
cd "$(dirname "$0")/.."
logs=$PWD/build-logs
mkdir -p "$logs"

stage() {
  local name=$1 log="$logs/$1.log" start=$SECONDS
  shift
  printf '%-10s ' "$name"
  if "$@" >"$log" 2>&1; then
    echo "ok ($((SECONDS - start)) s)"
  else
    echo "FAILED ($((SECONDS - start)) s), its output ($log):"
    cat "$log"
    exit 1
  fi
}

stage build scripts/build.sh
# The remote port tests serve the virtual board with ser2net; the labgrid driver and
# the LAVA job are tested with Debian's labgrid, pytest and lava-common, the PlatformIO recipe with SCons.
stage tools scripts/setup.sh ser2net python3-labgrid python3-pytest lava-common scons
# Reply-timeout cases wait about 9 s each, so the cases run side by side, one per core.
stage tests ctest --test-dir build --output-on-failure -j "$(nproc)"
# The live page (--serve) in Debian's chromium; its screenshot stays in build-logs/.
stage browser tests/browser/run.sh build
stage windows scripts/test-windows.sh
stage packages scripts/test-packages.sh
