"""Fixtures for the fetch tests: the built program, a CA and certificate made
with openssl, an HTTPS and a plain HTTP server on 127.0.0.1 sharing routes,
virtual boards on pseudo-terminals, and a cache folder of the test's own.

BOARDFLASH_BIN and VIRTUAL_BOARD_BIN name the built programs (CTest sets them)."""
import hashlib
import json
import os
import signal
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))

import webserver  # noqa: E402
from json_stream_check import check, load_validator  # noqa: E402

SCHEMA = os.path.join(HERE, "..", "..", "doc", "events.schema.json")


def _built(name):
    path = os.environ.get(name)
    if not path or not os.access(path, os.X_OK):
        pytest.fail(f"{name} must name the built program")
    return path


def image(size, seed=7):
    """Bytes that differ from one image to the next."""
    return bytes((i * 31 + seed + i // 251) & 0xFF for i in range(size))


def sha(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    return webserver.make_pki(str(tmp_path_factory.mktemp("pki")))


@pytest.fixture
def web(pki):
    """An HTTPS server and a plain HTTP one, both answering the same routes."""
    routes = webserver.Routes()
    secure = webserver.Server(routes, pki[1], pki[2])
    plain = webserver.Server(routes)
    yield routes, secure, plain
    secure.stop()
    plain.stop()


class VirtualBoard:
    def __init__(self, program, folder, name="Board1"):
        self.received = os.path.join(folder, f"received-{os.getpid()}-{id(self)}.bin")
        self.process = subprocess.Popen([program, "--name", name, "--out", self.received],
                                        stdout=subprocess.PIPE, text=True)
        self.path = self.process.stdout.readline().strip()
        if not self.path:
            raise RuntimeError("the virtual board printed no port")

    def image(self):
        if not os.path.exists(self.received):
            return None
        with open(self.received, "rb") as f:
            return f.read()

    def close(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=10)
        self.process.stdout.close()


@pytest.fixture
def boards(tmp_path):
    """boards(n) starts n virtual boards; all are ended after the test."""
    started = []

    def start(n=1, name="Board1"):
        new = [VirtualBoard(_built("VIRTUAL_BOARD_BIN"), str(tmp_path), name) for _ in range(n)]
        started.extend(new)
        return new

    yield start
    for board in started:
        board.close()


class Program:
    def __init__(self, path, env, pki):
        self.path = path
        self.env = env
        self.ca = pki[0]
        self.validator = load_validator(SCHEMA)

    def start(self, *args, env=None):
        return subprocess.Popen([self.path, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env={**self.env, **(env or {})})

    def run(self, *args, env=None, timeout=60):
        child = self.start(*args, env=env)
        out, err = child.communicate(timeout=timeout)
        return child.returncode, out.decode(), err.decode()

    def events(self, out, mode="upload"):
        """The --json objects, checked against the schema and the stream's order rules."""
        problems, objects = check(out, mode, self.validator)
        assert not problems, problems
        return objects


@pytest.fixture
def program(tmp_path, pki):
    cache = tmp_path / "cache-home"
    env = {key: value for key, value in os.environ.items() if not key.lower().endswith("_proxy")}
    env.update({"XDG_CACHE_HOME": str(cache), "LC_ALL": "C"})
    return Program(_built("BOARDFLASH_BIN"), env, pki)


def cache_files(program):
    folder = os.path.join(program.env["XDG_CACHE_HOME"], "boardflash")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def end_of(objects):
    assert objects[-1]["type"] == "end", objects
    return objects[-1]


def json_lines(text):
    return [json.loads(line) for line in text.splitlines()]
