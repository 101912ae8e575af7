"""Fixtures for the labgrid driver's tests: the built program, the virtual
board on a pseudo-terminal, ser2net in front of it, environment files.

The paths of the built program and the virtual board come from the
environment: BOARDFLASH_BIN and VIRTUAL_BOARD_BIN (CTest sets them)."""
import os
import signal
import socket
import subprocess
import textwrap
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "..", "integrations", "labgrid", "boardflashdriver.py")


def _built(name):
    path = os.environ.get(name)
    if not path or not os.access(path, os.X_OK):
        pytest.fail(f"{name} must name the built program")
    return path


@pytest.fixture(scope="session")
def boardflash():
    return _built("BOARDFLASH_BIN")


class VirtualBoard:
    """The virtual board on a pseudo-terminal that outlives every host.

    A real board stays when the host closes its port; the virtual board ends
    its session when no one holds the port, so the fixture keeps it open."""

    def __init__(self, program, folder, name="Board1"):
        self.received = os.path.join(folder, f"received-{name}.bin")
        self.process = subprocess.Popen([program, "--name", name, "--out", self.received],
                                        stdout=subprocess.PIPE, text=True)
        self.path = self.process.stdout.readline().strip()
        if not self.path:
            raise RuntimeError("the virtual board printed no port")
        self._keeper = os.open(self.path, os.O_RDWR | os.O_NOCTTY)

    def image(self):
        with open(self.received, "rb") as f:
            return f.read()

    def close(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=10)
        self.process.stdout.close()
        os.close(self._keeper)


@pytest.fixture
def board(tmp_path):
    running = VirtualBoard(_built("VIRTUAL_BOARD_BIN"), str(tmp_path))
    yield running
    running.close()


def _listening(port):
    wanted = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as table:
        return any(line.split()[1] == wanted and line.split()[3] == "0A" for line in table.readlines()[1:])


class Ser2net:
    """ser2net in the foreground serving one device on 127.0.0.1, as an
    exporter serves a board; one client at a time, as ser2net does by default."""

    def __init__(self, device, protocol, folder):
        program = "/usr/sbin/ser2net"
        if not os.access(program, os.X_OK):
            pytest.fail("ser2net is not installed (scripts/setup.sh ser2net)")
        for _ in range(3):  # a port taken between the check and the start: another one
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                self.port = probe.getsockname()[1]
            accepter = "telnet(rfc2217),tcp" if protocol == "rfc2217" else "tcp"
            config = os.path.join(folder, f"ser2net-{self.port}.yaml")
            with open(config, "w") as f:
                f.write(textwrap.dedent(f"""\
                    %YAML 1.1
                    ---
                    connection: &board
                      accepter: {accepter},127.0.0.1,{self.port}
                      connector: serialdev,{device},9600n81,local
                      options:
                        chardelay: false
                        mdns: false
                    """))
            log = open(os.path.join(folder, f"ser2net-{self.port}.log"), "w")
            # -n: foreground; -u: no lock files in the system's folders.
            self.process = subprocess.Popen([program, "-n", "-d", "-u", "-c", config],
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            log.close()
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and self.process.poll() is None:
                if _listening(self.port):
                    return
                time.sleep(0.01)
            self.close()
        raise RuntimeError(f"ser2net does not listen; see its logs in {folder}")

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


@pytest.fixture
def ser2net(tmp_path, board):
    servers = []

    def start(protocol):
        server = Ser2net(board.path, protocol, str(tmp_path))
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.close()


@pytest.fixture
def image(tmp_path):
    """A 10000-byte image: three data frames, the last one short."""
    path = tmp_path / "fw.bin"
    path.write_bytes(bytes((i * 7 + 3) % 256 for i in range(10000)))
    return path


@pytest.fixture
def environment(tmp_path, boardflash):
    """Writes an environment file with the given resources and drivers
    (YAML text) and returns its path."""

    def write(resources, drivers="BoardflashDriver:\n  board: Board1\n", extra=""):
        path = tmp_path / "env.yaml"
        path.write_text(textwrap.dedent("""\
            imports:
              - {driver_file}
            targets:
              main:
                resources:
            {resources}
                drivers:
            {drivers}
            tools:
              boardflash: {tool}
            {extra}
            """).format(driver_file=os.path.abspath(DRIVER), tool=boardflash,
                        resources=textwrap.indent(textwrap.dedent(resources), " " * 6),
                        drivers=textwrap.indent(textwrap.dedent(drivers), " " * 6),
                        extra=textwrap.dedent(extra)))
        return str(path)

    return write
