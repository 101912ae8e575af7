"""ser2net in the foreground, serving one serial port on a free TCP port of 127.0.0.1."""

import json
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

START_LIMIT = 10  # seconds for ser2net to listen


def program():
    """The installed ser2net, or None."""
    for path in ("/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"):
        if os.access(path, os.X_OK):
            return path
    return None


def free_port():
    """A port of 127.0.0.1 that nothing listens on at the moment."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port):
    """From the kernel's table, so that no probing connection makes ser2net open the port."""
    wanted = f"0100007F:{port:04X}"
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[1] == wanted and fields[3] == "0A":
            return True
    return False


class Ser2net:
    """Telnet with the com port option (rfc2217) or raw TCP to `device`, ready on creation."""

    def __init__(self, work, device, rfc2217=True, banner=""):
        self.rfc2217 = rfc2217
        for _ in range(3):  # a port taken meanwhile by someone else: try another
            self.port = free_port()
            config = work / f"ser2net-{self.port}.yaml"
            accepter = "telnet(rfc2217),tcp" if rfc2217 else "tcp"
            lines = [
                "%YAML 1.1", "---", "connection: &board",
                f"  accepter: {accepter},127.0.0.1,{self.port}",
                f"  connector: serialdev,{device},9600n81,local",
                "  options:", "    chardelay: false", "    mdns: false", "    kickolduser: true",
            ]
            if banner:
                lines.append(f"    banner: {json.dumps(banner)}")  # a JSON string is a YAML string
            config.write_text("\n".join(lines) + "\n")
            with open(work / f"ser2net-{self.port}.log", "wb") as log:
                # -n: foreground; -u: no UUCP lock files in the system's folders.
                self.process = subprocess.Popen([program(), "-n", "-d", "-u", "-c", str(config)],
                                                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            deadline = time.monotonic() + START_LIMIT
            while time.monotonic() < deadline and self.process.poll() is None:
                if listening(self.port):
                    return
                time.sleep(0.02)
            self.kill()
        raise RuntimeError("ser2net does not listen")

    @property
    def url(self):
        return f"{'rfc2217' if self.rfc2217 else 'socket'}://127.0.0.1:{self.port}"

    def kill(self):
        """At once, as a crash or a pulled cable would end it."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.kill()
