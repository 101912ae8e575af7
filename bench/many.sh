#!/usr/bin/env bash
# Many boards from one command: one board alone (a plain upload), then 16 and
# 128 virtual boards with a 1 MB image each in one run of boardflash (a plan
# naming them all). The virtual boards run as processes of their own, so
# /usr/bin/time -v measures boardflash alone: its wall time, CPU time (user +
# system) per board as a share of the wall time, and peak memory.
#
# Goals: peak RSS of one board <= 5 MiB, of 16 <= 8 MiB, of 128 <= 12 MiB;
# CPU per board <= 0.2 % of wall; wall of the 16 <= 1.10 x one board alone.
# Usage: bench/many.sh [COUNT...]   (default: 16 128)
# BOARDFLASH=PATH measures another build of the program (say, the previous
# round's) with this one's virtual boards, for figures side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh time >/dev/null
scripts/build.sh >/dev/null
program=${BOARDFLASH:-build/boardflash}
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(16 128)

work=$(mktemp -d)
pids=()
stop_boards() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap 'stop_boards; rm -rf "$work"' EXIT
head -c 1000000 /dev/urandom >"$work/fw.bin"

# Starts N virtual boards, each writing what it received to its own file, and
# writes a plan that names them all.
start_boards() {
  local n=$1 i
  echo "port,board,image" >"$work/plan.csv"
  for ((i = 0; i < n; i++)); do
    build/tools/virtual-board/virtual-board --name BenchBoard --out "$work/received$i.bin" >"$work/board$i.out" &
    pids+=($!)
  done
  for ((i = 0; i < n; i++)); do
    for _ in $(seq 200); do [ -s "$work/board$i.out" ] && break; sleep 0.02; done
    echo "$(head -n 1 "$work/board$i.out"),BenchBoard,fw.bin" >>"$work/plan.csv"
  done
}

check_images() {
  local n=$1 i
  for ((i = 0; i < n; i++)); do
    cmp -s "$work/fw.bin" "$work/received$i.bin" || { echo "board $i: image arrived damaged" >&2; exit 1; }
  done
}

# The peak RSS goal for a count of boards, in MiB; empty for counts without one.
rss_goal() { case $1 in 1) echo 5 ;; 16) echo 8 ;; 128) echo 12 ;; esac; }

# Prints: label boards wall cpu cpu-per-board rss, and whether each goal is met
figures() {
  awk -v label="$1" -v n="$2" -v goal="$(rss_goal "$2")" '
    /Elapsed \(wall clock\)/ { k = split($NF, t, ":"); wall = (k == 3) ? t[1] * 3600 + t[2] * 60 + t[3] : t[1] * 60 + t[2] }
    /User time/ { user = $NF }
    /System time/ { sys = $NF }
    /Maximum resident set size/ { rss = $NF }
    END {
      cpu = user + sys
      share = cpu / n / wall * 100
      mib = rss / 1024
      verdict = (share <= 0.2 ? "CPU met" : "CPU not met")
      if (goal != "") verdict = verdict ", RSS " (mib <= goal ? "met" : "not met") " (<= " goal " MiB)"
      printf "%-12s %6d %8.2f %7.2f %9.2f%% %9.1f %8.2f MiB   %s\n", label, n, wall, cpu, share, cpu / n * 1000, mib, verdict
    }' "$work/time.txt"
}

wall_of() { awk '/Elapsed \(wall clock\)/ { k = split($NF, t, ":"); print (k == 3) ? t[1] * 3600 + t[2] * 60 + t[3] : t[1] * 60 + t[2] }' "$work/time.txt"; }

# The program loaded and nothing run: what its libraries cost before any board.
/usr/bin/time -v -o "$work/time.txt" "$program" --version >/dev/null
loaded=$(awk '/Maximum resident set size/ { printf "%.2f", $NF / 1024 }' "$work/time.txt")
echo "boardflash --version (loaded, nothing run): peak RSS $loaded MiB"
echo "Libraries it maps: $(ldd "$program" | grep -c '=>')"

printf '%-12s %6s %8s %7s %10s %9s %12s\n' run boards "wall s" "CPU s" "CPU/board" "CPU ms/b" "peak RSS"
start_boards 1
port=$(head -n 1 "$work/board0.out")
/usr/bin/time -v -o "$work/time.txt" "$program" --port "$port" --baud 115200 --board BenchBoard \
  --url "$work/fw.bin" >"$work/console.txt"
stop_boards
check_images 1
figures "one alone" 1
alone=$(wall_of)

for n in "${counts[@]}"; do
  rm -f "$work"/received*.bin
  start_boards "$n"
  status=0
  /usr/bin/time -v -o "$work/time.txt" "$program" --plan "$work/plan.csv" --baud 115200 \
    >"$work/console.txt" || status=$?
  stop_boards
  [ "$status" -eq 0 ] || { echo "the run of $n boards failed:" >&2; tail -n "$((n + 3))" "$work/console.txt" >&2; exit 1; }
  check_images "$n"
  figures "$n at once" "$n"
  awk -v w="$(wall_of)" -v a="$alone" -v n="$n" 'BEGIN { printf "  %d boards took %.3f x the wall time of one alone\n", n, w / a }'
done
echo "Load average while measuring: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores."
echo "Goals: peak RSS of 1 board <= 5 MiB, 16 <= 8 MiB, 128 <= 12 MiB; CPU per board <= 0.2 % of wall;"
echo "wall of 16 <= 1.10 x one alone."
