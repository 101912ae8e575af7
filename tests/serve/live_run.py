"""A run of many virtual boards with --serve, for the live page's tests.

The built program and the virtual board come from the environment:
BOARDFLASH_BIN and VIRTUAL_BOARD_BIN (CTest sets them)."""
import os
import re
import signal
import subprocess
import time


def built(name):
    path = os.environ.get(name)
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError(f"{name} must name the built program")
    return path


class Boards:
    """Virtual boards on pseudo-terminals; each entry of `scripts` is a list of
    the virtual board's options (--silent data:2, say)."""

    def __init__(self, folder, scripts, name="Board1"):
        self.processes = []
        self.ports = []
        self.logs = []
        for i, script in enumerate(scripts):
            log = os.path.join(folder, f"board{i}.log")
            process = subprocess.Popen([built("VIRTUAL_BOARD_BIN"), "--name", name, "--log", log, *script],
                                       stdout=subprocess.PIPE, text=True)
            self.processes.append(process)
            self.ports.append(process.stdout.readline().strip())
            self.logs.append(log)

    def close(self):
        for process in self.processes:
            process.send_signal(signal.SIGTERM)
        for process in self.processes:
            process.wait(timeout=10)
            process.stdout.close()


def image(folder, size=20000):
    path = os.path.join(folder, "fw.bin")
    with open(path, "wb") as file:
        file.write(bytes((i * 7) & 0xFF for i in range(size)))
    return path


class Run:
    """boardflash over the boards with --serve on a free port of the loopback."""

    def __init__(self, boards, image_path, extra=()):
        args = [built("BOARDFLASH_BIN")]
        for port in boards.ports:
            args += ["--port", port]
        args += ["--baud", "115200", "--board", "Board1", "--url", image_path, "--serve", "0", *extra]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stderr.readline()
        found = re.search(r"live page at http://127\.0\.0\.1:(\d+)/", line)
        if not found:
            self.process.kill()
            raise RuntimeError(f"no live page told: {line!r}")
        self.port = int(found.group(1))
        self.url = f"http://127.0.0.1:{self.port}/"

    def finish(self, timeout=30):
        out, err = self.process.communicate(timeout=timeout)
        return self.process.returncode, out, err


def wait_closed(process, timeout):
    """Seconds until the process ended, or None after `timeout`."""
    start = time.monotonic()
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    return time.monotonic() - start
