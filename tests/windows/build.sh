#!/usr/bin/env bash
# Configures and builds boardflash.exe for 64-bit Windows with mingw-w64.
# Usage: tests/windows/build.sh BUILD_DIR
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/../.." && pwd)"
# SQLite is compiled in from source, kept in the build folder once fetched.
sqlite=$("$root/tests/windows/fetch-sqlite.sh" "$1")
cmake -S "$root" -B "$1" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DBOARDFLASH_SQLITE_SOURCE="$sqlite" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$1" -j "$(nproc)"
test -f "$1/boardflash.exe"
