#!/usr/bin/env python3
"""The live page's cost: 16 virtual boards with a 1 MB image each, flashed in
one run of boardflash without --serve and with --serve and 4 clients of
/events attached, alternately, ROUNDS times each; prints each run's wall and CPU time (of boardflash alone),
the median of each kind and their ratio, and the time from each event to the
clients (the event's time on the program's clock, placed by the snapshot's
start, against the moment a client read it): median, 95th percentile, worst.

Goals: wall with 4 clients <= 1.01 x without; median event-to-client <= 100 ms.
Usage: python3 bench/live_page.py [BUILD_DIR] [ROUNDS]   (default: build 3)"""
import datetime
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
BOARDS = 16
CLIENTS = 4


def start_boards(folder):
    boards = []
    for i in range(BOARDS):
        process = subprocess.Popen([os.path.join(BUILD, "tools/virtual-board/virtual-board"), "--name", "BenchBoard",
                                    "--out", os.path.join(folder, f"received{i}.bin")], stdout=subprocess.PIPE, text=True)
        boards.append((process, process.stdout.readline().strip()))
    return boards


def stop_boards(boards):
    for process, _ in boards:
        process.send_signal(signal.SIGTERM)
    for process, _ in boards:
        process.wait()
        process.stdout.close()


def client(port, arrivals, ready):
    """Reads /events to its end, keeping each piece with the moment it came;
    parsed only afterwards, so that the client costs the machine little."""
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    ready.release()
    while True:
        data = sock.recv(65536)
        if not data:
            break
        arrivals.append((time.time(), data))
    sock.close()


def delays_of(arrivals):
    """For every object after the snapshot, the seconds from the event (its
    time, placed by the snapshot's start) to the arrival of its last byte."""
    delays = []
    started = None
    pending = b""
    for now, data in arrivals:
        pending += data
        while b"\n\n" in pending:
            message, pending = pending.split(b"\n\n", 1)
            for line in message.split(b"\n"):
                if not line.startswith(b"data: "):
                    continue
                event = json.loads(line[6:])
                if event["type"] == "snapshot":
                    started = datetime.datetime.fromisoformat(event["started"].replace("Z", "+00:00")).timestamp()
                elif started is not None:
                    delays.append(now - (started + event["time"]))
    return delays


def run(folder, image, serve):
    boards = start_boards(folder)
    args = [os.path.join(BUILD, "boardflash")]
    for _, port in boards:
        args += ["--port", port]
    args += ["--baud", "115200", "--board", "BenchBoard", "--url", image]
    arrivals = [[] for _ in range(CLIENTS)]
    threads = []
    if serve:
        args += ["--serve", "0"]
    begun = time.monotonic()
    process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if serve:
        port = int(process.stderr.readline().rsplit(":", 1)[1].strip("/\n"))
        ready = threading.Semaphore(0)
        for mine in arrivals:
            thread = threading.Thread(target=client, args=(port, mine, ready))
            thread.start()
            threads.append(thread)
        for _ in range(CLIENTS):
            ready.acquire()
    process.stderr.close()
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - begun
    process.returncode = os.waitstatus_to_exitcode(status)
    for thread in threads:
        thread.join()
    stop_boards(boards)
    if process.returncode != 0:
        sys.exit(f"the run failed (status {process.returncode})")
    return wall, usage.ru_utime + usage.ru_stime, [d for mine in arrivals for d in delays_of(mine)]


def main():
    with tempfile.TemporaryDirectory() as folder:
        image = os.path.join(folder, "fw.bin")
        with open(image, "wb") as file:
            file.write(os.urandom(1_000_000))
        plain, served, delays = [], [], []
        print(f"{'round':>5} {'without s':>10} {'CPU s':>7} {'with 4 s':>10} {'CPU s':>7}")
        for i in range(ROUNDS):
            wall, cpu, _ = run(folder, image, False)
            plain.append(wall)
            wall, cpu_served, seen = run(folder, image, True)
            served.append(wall)
            delays += seen
            print(f"{i + 1:>5} {plain[-1]:>10.3f} {cpu:>7.3f} {served[-1]:>10.3f} {cpu_served:>7.3f}")
        ratio = statistics.median(served) / statistics.median(plain)
        print(f"median wall: without {statistics.median(plain):.3f} s, with {CLIENTS} clients "
              f"{statistics.median(served):.3f} s: ratio {ratio:.4f}")
        delays.sort()
        print(f"event to client over {len(delays)} events: median {statistics.median(delays) * 1000:.2f} ms, "
              f"95th {delays[int(len(delays) * 0.95)] * 1000:.2f} ms, worst {delays[-1] * 1000:.2f} ms")
        print(f"Load average: {open('/proc/loadavg').read().split()[:3]} on {os.cpu_count()} cores.")
        print("Goals: ratio <= 1.01; median event to client <= 100 ms.")


if __name__ == "__main__":
    main()
