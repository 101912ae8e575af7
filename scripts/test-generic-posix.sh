#!/usr/bin/env bash
# Builds the program from the POSIX-standard sources only (the start of a macOS
# or BSD port) in build-generic/ and runs the suite against the virtual board
# with it, leaving out the cases that need what only the Linux build has: speeds
# outside the termios table, the port list (and so the choice by USB identity) and the hints drawn from sysfs and
# /proc. Then checks what this build does instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh ser2net python3-labgrid python3-pytest lava-common scons
cmake -S . -B build-generic -DCMAKE_BUILD_TYPE=Release -DBOARDFLASH_GENERIC_POSIX=ON >/dev/null
cmake --build build-generic -j "$(nproc)"
linux_only="CustomSpeed|ListPorts|PortWithoutPermission|ProgramsHoldingThePortAreNamed|FailuresBeforeTheExchangeNameTheirCause|APortLeftExclusiveByAKilledRun|UsbIdentityEndToEnd"
ctest --test-dir build-generic --output-on-failure -j "$(nproc)" -E "$linux_only"

# No port list: said on standard error, with status 1, so that no script reads an empty list.
set +e
err=$(build-generic/boardflash --list-ports 2>&1 >/dev/null)
status=$?
set -e
[ "$status" -eq 1 ] && [ "$err" = "boardflash: error: the port list is not available on this system" ] || {
  echo "--list-ports in the generic build: status $status, said: $err" >&2
  exit 1
}
# With --json the same failure ends the stream, with the code port_error.
set +e
out=$(build-generic/boardflash --list-ports --json 2>/dev/null)
set -e
case $out in
  '{"v":1,"type":"end",'*'"code":"port_error"'*) ;;
  *) echo "--list-ports --json in the generic build printed: $out" >&2; exit 1 ;;
esac
echo "generic POSIX build: the suite and the port list check passed"
