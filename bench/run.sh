#!/usr/bin/env bash
# Uploads a 1 MB and a 16 MB image to the virtual board (which answers at once)
# and prints wall time, the overhead over the protocol's own pauses, CPU time
# and peak memory, measured by /usr/bin/time -v.
#
# Protocol pauses: 1 s before the port opens, 100 ms after the begin frame,
# 10 ms after each of the ceil(size / 4096) data frames.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh time >/dev/null
scripts/build.sh >/dev/null

work=$(mktemp -d)
board_pid=
trap '[ -n "$board_pid" ] && kill "$board_pid" 2>/dev/null; rm -rf "$work"' EXIT

printf '%-8s %7s %8s %9s %9s %12s %7s %7s %10s\n' size frames "wall s" "pauses s" overhead "per frame" "CPU s" CPU "peak RSS"
for mb in 1 16; do
  size=$((mb * 1000 * 1000))
  head -c "$size" /dev/urandom >"$work/fw.bin"
  build/tools/virtual-board/virtual-board --name BenchBoard --out "$work/received.bin" >"$work/board.out" &
  board_pid=$!
  for _ in $(seq 100); do [ -s "$work/board.out" ] && break; sleep 0.05; done
  port=$(head -n 1 "$work/board.out")

  /usr/bin/time -v -o "$work/time.txt" build/boardflash --port "$port" --baud 115200 --board BenchBoard \
    --url "$work/fw.bin" >"$work/console.txt"
  wait "$board_pid" || true
  board_pid=
  cmp -s "$work/fw.bin" "$work/received.bin" || { echo "image arrived damaged" >&2; exit 1; }

  awk -v size="$size" -v mb="$mb" '
    /Elapsed \(wall clock\)/ { n = split($NF, t, ":"); wall = (n == 3) ? t[1] * 3600 + t[2] * 60 + t[3] : t[1] * 60 + t[2] }
    /User time/ { user = $NF }
    /System time/ { sys = $NF }
    /Maximum resident set size/ { rss = $NF }
    END {
      frames = int((size + 4095) / 4096)
      pauses = 1 + 0.1 + 0.01 * frames
      cpu = user + sys
      printf "%-8s %7d %8.2f %9.2f %8.2f%% %9.0f us %7.2f %6.2f%% %6.2f MiB\n", mb " MB", frames, wall, pauses,
             (wall - pauses) / pauses * 100, (wall - pauses) / frames * 1e6, cpu, cpu / wall * 100, rss / 1024
    }' "$work/time.txt"
done
floor=$(build/bench/bench_pty_floor 2000)
echo "This machine's own floor: ${floor} us per frame (a 4102-byte write to a pseudo-terminal, a 4-byte"
echo "answer from a thread on the other side, a 10 ms pause), i.e. $(awk -v f="$floor" 'BEGIN { printf "%.2f", f / 100 }') % of the pauses."
echo "Goals: overhead <= 1 % of the pauses, CPU <= 2 % of wall, peak RSS <= 4 MiB and the same for both sizes."
