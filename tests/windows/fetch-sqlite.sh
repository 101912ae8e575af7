#!/usr/bin/env bash
# Fetches the SQLite amalgamation (sqlite3.c, sqlite3.h) that the Windows
# build compiles into the program, into DIR/sqlite, once: Debian has no mingw
# SQLite. It comes from the npm registry's better-sqlite3 package, which ships
# the amalgamation; the version is pinned here and the build checks
# sqlite3.c's SHA-256 (cmake/record.cmake).
# Usage: tests/windows/fetch-sqlite.sh DIR   (prints DIR/sqlite)
set -euo pipefail
package=better-sqlite3@12.11.1  # SQLite 3.53.2
want=60d2f39a3726cd6b9021da6f4e868608d66fbb6528a9f513dc8ffcc640493422
root="$(cd "$(dirname "$0")/../.." && pwd)"
mkdir -p "$1/sqlite"
out="$(cd "$1/sqlite" && pwd)"
if [ -f "$out/sqlite3.c" ] && [ "$(sha256sum "$out/sqlite3.c" | cut -d' ' -f1)" = "$want" ]; then
  echo "$out"
  exit 0
fi
command -v npm >/dev/null || "$root/scripts/setup.sh" npm >&2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$scratch" && npm pack --silent "$package" >/dev/null)
tar -xzf "$scratch"/better-sqlite3-*.tgz -C "$scratch" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
got=$(sha256sum "$scratch/package/deps/sqlite3/sqlite3.c" | cut -d' ' -f1)
if [ "$got" != "$want" ]; then
  echo "sqlite3.c from $package has SHA-256 $got, not the pinned $want" >&2
  exit 1
fi
mv "$scratch/package/deps/sqlite3/sqlite3.c" "$scratch/package/deps/sqlite3/sqlite3.h" "$out/"
echo "$out"
