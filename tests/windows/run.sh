#!/usr/bin/env bash
# Runs the Windows build under wine against the virtual board.
# Usage: tests/windows/run.sh LINUX_BUILD_DIR WINDOWS_BUILD_DIR
# (virtual-board comes from the first, boardflash.exe from the second.)
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 LINUX_BUILD_DIR WINDOWS_BUILD_DIR" >&2
  exit 2
fi
# The whole run is bounded too: a fresh wine prefix plus the cases take about a minute.
exec timeout --kill-after=30 900 python3 "$(dirname "$0")/wine_cases.py" "$1" "$2"
