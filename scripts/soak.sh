#!/usr/bin/env bash
# Uploads RUNS images (default 100) to virtual boards in their seeded fault
# mode, several at a time, each board with its own seed and each image a size
# picked by that seed, and checks every run:
#   - exit 0: the board stored the file byte for byte and acknowledged the end
#     frame (it writes the image out only then, before its OK);
#   - exit 1: the report ends with the fail verdict; no other status;
#   - the run ended within a bound computed from the frames the board received
#     and the pauses it made: for every frame 8 s of deadline plus a last 1 s
#     read and the pacing, plus the 1.1 s of fixed pauses and 5 s for starting
#     processes on a loaded machine;
#   - the port is free afterwards: the board sees it closed, and a clean
#     upload to it right after succeeds;
#   - peak memory stays flat across image sizes (within 1 MiB).
# Then prints a table: runs, successes, failures by cause, the slowest run
# against its bound, peak memory by image size, the first seed that broke an
# invariant. Exits 1 when any did; the files of such runs are kept.
#
# SOAK_JOBS uploads run at a time (default 4), seeds start at SOAK_SEED
# (default 1), work files go to SOAK_DIR (default: a new temporary folder).
# One run again: SOAK_SEED=S bash scripts/soak.sh 1
set -euo pipefail
cd "$(dirname "$0")/.."

sizes=(0 1 4095 4096 4097 10000 40000 100000 250000 1048576)
hard_limit=${SOAK_HARD_LIMIT:-600}  # seconds; a run still going then is counted as hung

run_one() {
  local seed=$1 work=$2
  local dir="$work/run-$seed" size=${sizes[$(($1 % ${#sizes[@]}))]}
  mkdir -p "$dir"
  head -c "$size" /dev/urandom >"$dir/image.bin"
  "$VIRTUAL_BOARD" --name Board1 --faults "$seed" --serve --out "$dir/out.bin" --log "$dir/log" \
    --link "$dir/port" >"$dir/board.out" 2>"$dir/board.err" &
  local board=$!
  for _ in $(seq 200); do [ -L "$dir/port" ] && break; sleep 0.02; done

  local start end status=0
  start=$(date +%s.%N)
  timeout -k 5 "$hard_limit" /usr/bin/time -f %M -o "$dir/rss" \
    "$BOARDFLASH" -v --port "$dir/port" --baud 115200 --board Board1 --url "$dir/image.bin" \
    >"$dir/stdout" 2>"$dir/stderr" || status=$?
  end=$(date +%s.%N)

  local verdict cause='-' broken=''
  verdict=$(grep -v '^$' "$dir/stdout" | tail -n 1 || true)
  if [ "$status" -eq 1 ]; then
    cause=$(sed -n 's/^boardflash: error: [^:]*: //p' "$dir/stderr" | head -n 1 | sed 's/;.*//; s|/[^ :]*/port|PORT|g')
    [ -n "$cause" ] || cause='(no cause given)'
  fi
  case $status in
    0) if ! cmp -s "$dir/image.bin" "$dir/out.bin"; then broken='exit 0 without the image on the board'
       elif [ "$verdict" != 'Loading data done.  Thank you' ]; then broken='exit 0 without the done verdict'; fi ;;
    1) [ "$verdict" = 'Loading data fail.' ] || broken='exit 1 without the fail verdict' ;;
    124|137) broken="hung past ${hard_limit} s" ;;
    *) broken="exit status $status" ;;
  esac

  # The port must be free: the board sees it closed (a late answer may hold
  # the board a few seconds first).
  for _ in $(seq 400); do grep -q '^session 1 over' "$dir/log" && break; sleep 0.05; done
  grep -q '^session 1 over' "$dir/log" || broken=${broken:-the board never saw the port closed}

  # The board's view of the faulty session: every frame it received is one
  # exchange line, every pause it made is in its fault line.
  local frames pauses bound wall
  sed '/^session 1 over/q' "$dir/log" >"$dir/log1"
  frames=$(grep -cv '^fault \|^session ' "$dir/log1" || true)
  pauses=$(awk '$1 == "fault" { for (i = 3; i <= NF; ++i) {
                  split($i, kv, "="); if (kv[1] == "stall" || kv[1] == "delay") s += kv[2];
                  if (kv[1] == "split") { split(kv[2], p, "/"); s += p[2] } } } END { printf "%.3f", s }' "$dir/log1")
  bound=$(awk -v f="$frames" -v p="$pauses" 'BEGIN { printf "%.1f", 1.1 + 5 + (f + 1) * 9.05 + p }')
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
  if [ -z "$broken" ] && awk -v w="$wall" -v b="$bound" 'BEGIN { exit !(w > b) }'; then
    broken="took ${wall} s, over its bound of ${bound} s"
  fi

  # ... and a clean upload to it right after succeeds.
  if [ -z "$broken" ]; then
    rm -f "$dir/out.bin"
    if ! "$BOARDFLASH" --port "$dir/port" --baud 115200 --board Board1 --url "$CLEAN_IMAGE" >"$dir/clean.out" 2>&1 ||
      ! cmp -s "$CLEAN_IMAGE" "$dir/out.bin"; then
      broken='a clean upload right after failed'
    fi
  fi
  kill "$board" 2>/dev/null || true
  wait "$board" 2>/dev/null || true

  local rss
  rss=$(tail -n 1 "$dir/rss" 2>/dev/null || echo 0)
  [[ $rss =~ ^[0-9]+$ ]] || rss=0
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$seed" "$size" "$frames" "$status" "$wall" "$bound" "$rss" \
    "$cause" "${broken:--}"
  [ -n "$broken" ] || rm -rf "$dir"
}

if [ "${1:-}" = --run ]; then
  run_one "$2" "$3"
  exit 0
fi

runs=${1:-100}
jobs=${SOAK_JOBS:-4}
first=${SOAK_SEED:-1}
scripts/setup.sh time >/dev/null
scripts/build.sh >/dev/null
work=${SOAK_DIR:-$(mktemp -d)}
mkdir -p "$work"
export BOARDFLASH=$PWD/build/boardflash VIRTUAL_BOARD=$PWD/build/tools/virtual-board/virtual-board
export CLEAN_IMAGE=$work/clean.bin
head -c 10000 /dev/urandom >"$CLEAN_IMAGE"

echo "soak: $runs uploads, seeds $first to $((first + runs - 1)), $jobs at a time, work in $work"
began=$(date +%s)
load_before=$(cut -d' ' -f1 /proc/loadavg)
seq "$first" $((first + runs - 1)) | xargs -P "$jobs" -I{} bash "$0" --run {} "$work" >"$work/results"
load_after=$(cut -d' ' -f1 /proc/loadavg)
elapsed=$(($(date +%s) - began))

status=0
sort -n "$work/results" | awk -F'\t' -v elapsed="$elapsed" -v jobs="$jobs" -v lb="$load_before" -v la="$load_after" '
  { runs++; size[$2] = 1
    if ($4 == 0) ok++; else if ($4 == 1) { nfailed++; failed[$8]++ }
    ratio = $5 / $6
    if (ratio > worst) { worst = ratio; worstSeed = $1; worstWall = $5; worstBound = $6 }
    if ($5 > longest) { longest = $5; longestSeed = $1; longestBound = $6 }
    if ($7 > 0) {
      if (!($2 in lo) || $7 < lo[$2]) lo[$2] = $7
      if ($7 > hi[$2]) hi[$2] = $7
      if (!rssSeen || $7 < rssMin) rssMin = $7
      if ($7 > rssMax) rssMax = $7
      rssSeen = 1
    }
    if ($9 != "-" && !firstBad) { firstBad = $1; firstWhy = $9 }
    if ($9 != "-") bad++
  }
  END {
    printf "\n| Runs | Exit 0 | Exit 1 | Broke an invariant | Wall time | Uploads at a time | Load average |\n"
    printf "|---|---|---|---|---|---|---|\n"
    printf "| %d | %d | %d | %d | %d s | %d | %s before, %s after |\n\n", runs, ok, nfailed, bad, elapsed, jobs, lb, la
    printf "| Failure cause (exit 1) | Runs |\n|---|---|\n"
    n = 0; for (c in failed) keys[++n] = c
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (failed[keys[j]] > failed[keys[i]]) { t = keys[i]; keys[i] = keys[j]; keys[j] = t }
    for (i = 1; i <= n; i++) printf "| %s | %d |\n", keys[i], failed[keys[i]]
    printf "\nSlowest against its bound: seed %d, %.2f s of %.1f s (%.0f %%); longest: seed %d, %.2f s of %.1f s\n",
      worstSeed, worstWall, worstBound, 100 * worst, longestSeed, longest, longestBound
    printf "\n| Image bytes | Peak RSS |\n|---|---|\n"
    m = 0; for (s in size) sk[++m] = s + 0
    for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (sk[j] < sk[i]) { t = sk[i]; sk[i] = sk[j]; sk[j] = t }
    for (i = 1; i <= m; i++) if (sk[i] in lo) printf "| %d | %.2f to %.2f MiB |\n", sk[i], lo[sk[i]] / 1024, hi[sk[i]] / 1024
    flat = rssMax - rssMin <= 1024
    printf "\nPeak memory %s: %.2f to %.2f MiB over all sizes\n", flat ? "flat" : "NOT FLAT", rssMin / 1024, rssMax / 1024
    if (firstBad) printf "First seed that broke an invariant: %d (%s)\n", firstBad, firstWhy
    else printf "First seed that broke an invariant: none\n"
    exit (firstBad || !flat) ? 1 : 0
  }' || status=$?
# A folder of our own making holds nothing worth keeping after a clean soak.
[ "$status" -ne 0 ] || [ -n "${SOAK_DIR:-}" ] || rm -rf "$work"
exit "$status"
