#!/usr/bin/env bash
# Builds boardflash.exe with mingw-w64 and runs it under wine against the
# virtual board (which comes from the Linux build in build/).
set -euo pipefail
cd "$(dirname "$0")/.."
tests/windows/setup.sh
[ -x build/tools/virtual-board/virtual-board ] || scripts/build.sh
tests/windows/build.sh build-win
tests/windows/run.sh build build-win
