"""The live page end to end: the built program over virtual boards with
--serve, and plain HTTP clients on the loopback: every Server-Sent Event
valid under the events schema with the snapshot first, the 17th stream
turned away while the page still works, Ctrl-C with streams attached, and a
port in use refused before any board is touched."""
import http.client
import json
import os
import signal
import socket
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)

import json_stream_check  # noqa: E402
from live_run import Boards, Run, image, wait_closed  # noqa: E402

SCHEMA = os.path.join(HERE, "..", "..", "doc", "events.schema.json")


@pytest.fixture(scope="module")
def validator():
    return json_stream_check.load_validator(SCHEMA)


class Stream:
    """One client of /events: the status, then each data line's object."""

    def __init__(self, port):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
        self.connection.request("GET", "/events")
        self.response = self.connection.getresponse()
        self.status = self.response.status

    def objects(self):
        """Every object until the summary or the end of the stream."""
        found = []
        for raw in self.response:
            line = raw.decode("utf-8").rstrip("\n")
            if line.startswith("data: "):
                found.append(json.loads(line[len("data: "):]))
                if found[-1]["type"] == "summary":
                    break
        return found

    def first(self):
        for raw in self.response:
            line = raw.decode("utf-8")
            if line.startswith("data: "):
                return json.loads(line[len("data: "):])
        return None

    def close(self):
        self.connection.close()


def get(port, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    connection.request("GET", path)
    response = connection.getresponse()
    body = response.read()
    connection.close()
    return response.status, body


def test_sixteen_streams_take_every_object_valid_and_the_seventeenth_is_turned_away(tmp_path, validator):
    # The silent board keeps the run going (8 s to its no_reply) while the clients come.
    boards = Boards(str(tmp_path), [[], [], ["--silent", "data:2"]])
    try:
        run = Run(boards, image(str(tmp_path)))
        streams = [Stream(run.port) for _ in range(16)]
        assert all(s.status == 200 for s in streams)
        assert all(s.first()["type"] == "snapshot" for s in streams)
        status, body = get(run.port, "/events")
        assert status == 503, body
        status, body = get(run.port, "/")
        assert status == 200 and b"data-pareto" in body
        status, body = get(run.port, "/page.js")
        assert status == 200 and b"innerHTML" not in body
        status, body = get(run.port, "/state.json")
        assert status == 200
        assert not list(validator.iter_errors(json.loads(body)))
        for stream in streams:
            objects = stream.objects()
            problems = [f"{o}: {e.message}" for o in objects for e in validator.iter_errors(o)]
            assert not problems
            assert objects[-1] == {**objects[-1], "type": "summary", "boards": 3, "done": 2, "failed": 1}
            failed = [o for o in objects if o["type"] == "end" and o["result"] == "fail"]
            assert [o["error"]["code"] for o in failed] == ["no_reply"]
            stream.close()
        status, out, _ = run.finish()
        assert status == 1 and out.endswith("2 of 3 boards done, 1 failed\n")
    finally:
        boards.close()


def test_ctrl_c_with_streams_attached_ends_within_a_second(tmp_path):
    boards = Boards(str(tmp_path), [["--silent", "identify"], ["--silent", "identify"]])
    try:
        run = Run(boards, image(str(tmp_path)))
        streams = [Stream(run.port) for _ in range(16)]
        assert all(s.first()["type"] == "snapshot" for s in streams)
        run.process.send_signal(signal.SIGINT)
        took = wait_closed(run.process, 5)
        assert took is not None and took <= 1.0, f"ended after {took} s"
        assert run.process.returncode == 1
        # Each stream told the interruption, then ended.
        for stream in streams:
            ends = [o for o in stream.objects() if o["type"] == "end"]
            assert {o["error"]["code"] for o in ends} == {"interrupted"}
            stream.close()
        run.finish()
    finally:
        boards.close()


@pytest.mark.parametrize("json_output", [False, True])
def test_a_port_in_use_is_refused_before_any_board_is_touched(tmp_path, validator, json_output):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    port = holder.getsockname()[1]
    boards = Boards(str(tmp_path), [[], []])
    try:
        run_args = [os.environ["BOARDFLASH_BIN"]]
        for name in boards.ports:
            run_args += ["--port", name]
        run_args += ["--baud", "115200", "--board", "Board1", "--url", image(str(tmp_path)),
                     "--serve", str(port)] + (["--json"] if json_output else [])
        done = subprocess.run(run_args, capture_output=True, text=True, timeout=20)
        assert done.returncode == 1
        assert f"boardflash: error: cannot serve the live page on 127.0.0.1:{port}: the port is in use" in done.stderr
        if json_output:
            objects = [json.loads(line) for line in done.stdout.splitlines()]
            assert [o["error"]["code"] for o in objects] == ["serve_error"]
            assert not list(validator.iter_errors(objects[0]))
        else:
            assert done.stdout == ""
        for log in boards.logs:
            assert not os.path.exists(log) or os.path.getsize(log) == 0, "a board was touched"
    finally:
        holder.close()
        boards.close()
