#!/usr/bin/env bash
# The live page in Debian's chromium, driven by playwright-core from the npm
# registry (pinned in package-lock.json; it never downloads a browser of its
# own). Installs chromium and the package if missing, then runs the test; the
# screenshot goes to build-logs/live-page.png.
# Usage: tests/browser/run.sh BUILD_DIR
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "$1" && pwd)"
extra=(chromium)
command -v npm >/dev/null || extra+=(npm)
"$root/scripts/setup.sh" "${extra[@]}"
cd "$root/tests/browser"
# Installed again only when the pinned lock changed since the last install.
if ! cmp -s package-lock.json node_modules/.installed-lock.json 2>/dev/null; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent
  cp package-lock.json node_modules/.installed-lock.json
fi
mkdir -p "$root/build-logs"
BOARDFLASH_BIN="$build/boardflash" VIRTUAL_BOARD_BIN="$build/tools/virtual-board/virtual-board" \
  timeout --kill-after=10 120 node live_page_test.mjs "$root/build-logs/live-page.png"
