#!/usr/bin/env bash
# Installs what the Windows build and its wine tests need, if missing: the
# mingw-w64 compiler (posix threads), wine64 and ser2net (for the remote port
# cases), beside the usual build tools.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
extra=(g++-mingw-w64-x86-64-posix wine64 ser2net)
command -v python3 >/dev/null || extra+=(python3)
"$root/scripts/setup.sh" "${extra[@]}"
