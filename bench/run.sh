#!/usr/bin/env bash
# Uploads a 1 MB and a 16 MB image to the virtual board (which answers at once)
# and prints wall time, the overhead over the protocol's own pauses, CPU time
# and peak memory, measured by /usr/bin/time -v. Then the 1 MB upload again
# through ser2net on 127.0.0.1, in both remote port forms (rfc2217:// and
# socket://), beside the direct pseudo-terminal.
#
# Protocol pauses: 1 s before the port opens, 100 ms after the begin frame,
# 10 ms after each of the ceil(size / 4096) data frames.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh time ser2net >/dev/null
scripts/build.sh >/dev/null

work=$(mktemp -d)
board_pid=
server_pid=
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; [ -n "$board_pid" ] && kill "$board_pid" 2>/dev/null; rm -rf "$work"' EXIT

# Serves the board's pty with ser2net on a free port of 127.0.0.1; sets
# server_pid, and port to the name that reaches the board in the given form
# (rfc2217 or socket). Not to be run in a subshell, so that server_pid is
# there to end the server with.
serve() {
  local form=$1 pty=$2 tcp accepter
  tcp=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  accepter="tcp,127.0.0.1,$tcp"
  [ "$form" = rfc2217 ] && accepter="telnet(rfc2217),$accepter"
  cat >"$work/ser2net.yaml" <<YAML
%YAML 1.1
---
connection: &board
  accepter: $accepter
  connector: serialdev,$pty,9600n81,local
  options:
    chardelay: false
    mdns: false
    kickolduser: true
YAML
  ser2net -n -u -c "$work/ser2net.yaml" >"$work/ser2net.log" 2>&1 &
  server_pid=$!
  local wanted
  wanted=$(printf '0100007F:%04X' "$tcp")
  for _ in $(seq 200); do
    awk -v p="$wanted" '$2 == p && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp && break
    sleep 0.02
  done
  port="$form://127.0.0.1:$tcp"
}

# One upload of MB megabytes, directly (form pty) or through ser2net.
measure() {
  local form=$1 mb=$2 size
  size=$((mb * 1000 * 1000))
  head -c "$size" /dev/urandom >"$work/fw.bin"
  build/tools/virtual-board/virtual-board --name BenchBoard --out "$work/received.bin" >"$work/board.out" &
  board_pid=$!
  for _ in $(seq 100); do [ -s "$work/board.out" ] && break; sleep 0.05; done
  port=$(head -n 1 "$work/board.out")
  [ "$form" = pty ] || serve "$form" "$port"

  /usr/bin/time -v -o "$work/time.txt" build/boardflash --port "$port" --baud 115200 --board BenchBoard \
    --url "$work/fw.bin" >"$work/console.txt"
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" || true
    server_pid=
  fi
  wait "$board_pid" || true
  board_pid=
  cmp -s "$work/fw.bin" "$work/received.bin" || { echo "image arrived damaged" >&2; exit 1; }

  awk -v size="$size" -v label="$mb MB $form" '
    /Elapsed \(wall clock\)/ { n = split($NF, t, ":"); wall = (n == 3) ? t[1] * 3600 + t[2] * 60 + t[3] : t[1] * 60 + t[2] }
    /User time/ { user = $NF }
    /System time/ { sys = $NF }
    /Maximum resident set size/ { rss = $NF }
    END {
      frames = int((size + 4095) / 4096)
      pauses = 1 + 0.1 + 0.01 * frames
      cpu = user + sys
      printf "%-14s %7d %8.2f %9.2f %8.2f%% %9.0f us %7.2f %6.2f%% %6.2f MiB\n", label, frames, wall, pauses,
             (wall - pauses) / pauses * 100, (wall - pauses) / frames * 1e6, cpu, cpu / wall * 100, rss / 1024
    }' "$work/time.txt"
}

printf '%-14s %7s %8s %9s %9s %12s %7s %7s %10s\n' upload frames "wall s" "pauses s" overhead "per frame" "CPU s" CPU "peak RSS"
measure pty 1
measure pty 16
measure rfc2217 1
measure socket 1
floor=$(build/bench/bench_pty_floor 2000)
echo "This machine's own floor: ${floor} us per frame (a 4102-byte write to a pseudo-terminal, a 4-byte"
echo "answer from a thread on the other side, a 10 ms pause), i.e. $(awk -v f="$floor" 'BEGIN { printf "%.2f", f / 100 }') % of the pauses."
echo "Through ser2net, CPU and memory are boardflash's own; ser2net's are not counted."
echo "The image's SHA-256, read before the port opens:"
build/bench/bench_fingerprint "$work"
echo "Goals: overhead <= 1 % of the pauses, CPU <= 2 % of wall, peak RSS <= 4 MiB and the same for both sizes."
