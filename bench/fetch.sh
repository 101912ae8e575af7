#!/usr/bin/env bash
# What fetching and proving an image costs: a 64 MB image served over HTTPS on
# loopback (tests/fetch/webserver.py, a CA made for the run), fetched and its
# SHA-256 checked by boardflash (--check against a port that is not there, the
# cache kept out), against `curl` then `sha256sum` of the same file, taken in
# turns for ROUNDS rounds so that the machine's load falls on both alike.
# Prints every run's wall time, the medians and their ratio.
#
# Goal: boardflash takes at most 1.1 times as long as curl + sha256sum.
# Usage: bench/fetch.sh [ROUNDS] [MEGABYTES]   (default: 5 64)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
megabytes=${2:-64}
scripts/setup.sh >/dev/null
scripts/build.sh >/dev/null

work=$(mktemp -d)
server=
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
head -c $((megabytes * 1000000)) /dev/urandom >"$work/fw.bin"
digest=$(sha256sum "$work/fw.bin" | cut -d' ' -f1)
mkdir "$work/pki"
/usr/bin/python3 tests/fetch/webserver.py "$work/pki" "$work/fw.bin" >"$work/server.out" &
server=$!
for _ in $(seq 100); do [ -s "$work/server.out" ] && break; sleep 0.1; done
read -r port ca <"$work/server.out"
url="https://127.0.0.1:$port/image.bin"

seconds() {  # runs the command, prints its wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
by_curl() {
  curl --silent --fail --cacert "$ca" -o "$work/curl.bin" "$url" && sha256sum "$work/curl.bin" >/dev/null
  rm -f "$work/curl.bin"
}
by_boardflash() {
  XDG_CACHE_HOME="$work/cache" BOARDFLASH_CACHE_BYTES=0 build/boardflash --check --port /dev/nonexistent-port \
    --baud 115200 --board Board1 --url "$url" --sha256 "$digest" --cacert "$ca"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

curl_times=()
boardflash_times=()
for ((round = 1; round <= rounds; round++)); do
  c=$(seconds by_curl)
  b=$(seconds by_boardflash)
  printf 'round %d: curl + sha256sum %.3f s, boardflash %.3f s\n' "$round" "$c" "$b"
  curl_times+=("$c")
  boardflash_times+=("$b")
done
c=$(printf '%s\n' "${curl_times[@]}" | median)
b=$(printf '%s\n' "${boardflash_times[@]}" | median)
printf 'median of %d: curl + sha256sum %.3f s, boardflash %.3f s (%d MB, %.0f MB/s)\n' "$rounds" "$c" "$b" \
  "$megabytes" "$(echo "$megabytes / $b" | bc -l)"
printf 'ratio boardflash / (curl + sha256sum): %.2f (goal: at most 1.10)\n' "$(echo "$b / $c" | bc -l)"
