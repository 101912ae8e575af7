#!/usr/bin/env bash
# What the record costs: 16 virtual boards with a 1 MB image each in one run
# of boardflash, without --history and with it (a SQLite file, fresh for the
# first round and growing after), taken in turns for ROUNDS rounds so that the
# machine's load falls on both alike. Prints every run's wall time, the
# medians and their ratio.
#
# Goal: the record adds at most 1 % to the wall time of a 16-board run.
# Usage: bench/record.sh [ROUNDS] [BOARDS]   (default: 3 16)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
n=${2:-16}
scripts/setup.sh >/dev/null
scripts/build.sh >/dev/null

work=$(mktemp -d)
pids=()
stop_boards() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap 'stop_boards; rm -rf "$work"' EXIT
head -c 1000000 /dev/urandom >"$work/fw.bin"

start_boards() {
  local i
  echo "port,board,image,label" >"$work/plan.csv"
  for ((i = 0; i < n; i++)); do
    rm -f "$work/board$i.out"
    build/tools/virtual-board/virtual-board --name BenchBoard --out "$work/received$i.bin" >"$work/board$i.out" &
    pids+=($!)
  done
  for ((i = 0; i < n; i++)); do
    for _ in $(seq 200); do [ -s "$work/board$i.out" ] && break; sleep 0.02; done
    echo "$(head -n 1 "$work/board$i.out"),BenchBoard,fw.bin,SN-$i" >>"$work/plan.csv"
  done
}

# Runs the 16 boards once with these extra options; prints the wall time in seconds.
timed_run() {
  rm -f "$work"/received*.bin
  start_boards
  local start end status=0
  start=$(date +%s.%N)
  build/boardflash --plan "$work/plan.csv" --baud 115200 "$@" >"$work/console.txt" || status=$?
  end=$(date +%s.%N)
  stop_boards
  [ "$status" -eq 0 ] || { echo "the run failed:" >&2; tail -n "$((n + 3))" "$work/console.txt" >&2; exit 1; }
  for ((i = 0; i < n; i++)); do
    cmp -s "$work/fw.bin" "$work/received$i.bin" || { echo "board $i: image arrived damaged" >&2; exit 1; }
  done
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", e - s }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

plain=()
recorded=()
for ((r = 1; r <= rounds; r++)); do
  plain+=("$(timed_run)")
  recorded+=("$(timed_run --history "$work/history.db" --operator bench)")
  printf 'round %d: %2d boards, without --history %s s, with --history %s s\n' "$r" "$n" "${plain[-1]}" "${recorded[-1]}"
done
rows=$(python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("select count(*) from uploads").fetchone()[0])' "$work/history.db")
[ "$rows" -eq $((rounds * n)) ] || { echo "the record holds $rows rows, not $((rounds * n))" >&2; exit 1; }
a=$(printf '%s\n' "${plain[@]}" | median)
b=$(printf '%s\n' "${recorded[@]}" | median)
awk -v a="$a" -v b="$b" -v n="$n" 'BEGIN {
  printf "median wall of %d boards: without --history %.3f s, with --history %.3f s, ratio %.4f (%+.2f %%)\n", n, a, b, b / a, (b / a - 1) * 100 }'
echo "The record holds $rows rows. Load average while measuring: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores."
echo "Goal: the record adds at most 1 % to the wall time."
