#!/usr/bin/env bash
# Builds everything and runs all tests: unit tests on a scripted line, the
# built program against the virtual board on a pseudo-terminal, then the
# Windows build under wine against the same board; last the .deb and the
# Windows .zip.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
scripts/setup.sh ser2net  # the remote port tests serve the virtual board with it
# Reply-timeout cases wait about 9 s each, so the cases run side by side.
ctest --test-dir build --output-on-failure -j 8
scripts/test-windows.sh
scripts/test-packages.sh
