#!/usr/bin/env bash
# Builds boardflash and the virtual board (nothing else) and uploads a sample
# image to the virtual board, showing the whole console report, then checks
# the board received the image intact.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
echo "== Configuring the build in build/"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
echo "== Building boardflash and the virtual board (about 2 minutes on 2 cores the first time; the percentages show how far)"
cmake --build build -j "$(nproc)" --target boardflash virtual-board
echo "== Uploading a 256 KiB image to a virtual board on a pseudo-terminal"
echo

work=$(mktemp -d)
trap 'kill "$board_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
head -c 262144 /dev/urandom >"$work/firmware.bin"

build/tools/virtual-board/virtual-board --name DemoBoard --out "$work/received.bin" >"$work/board.out" &
board_pid=$!
for _ in $(seq 50); do
  [ -s "$work/board.out" ] && break
  sleep 0.1
done
port=$(head -n 1 "$work/board.out")

status=0
boardflash=$PWD/build/boardflash
(cd "$work" && "$boardflash" --port "$port" --baud 115200 --board DemoBoard --url firmware.bin) || status=$?
echo "exit status: $status"
timeout 5 tail --pid="$board_pid" -f /dev/null || true
if cmp -s "$work/firmware.bin" "$work/received.bin"; then
  echo "The virtual board received all $(stat -c %s "$work/firmware.bin") bytes intact."
else
  echo "The image on the virtual board differs from the file sent." >&2
  exit 1
fi
exit "$status"
