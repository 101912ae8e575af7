#!/usr/bin/env python3
"""boardflash.exe under wine against the virtual board.

Usage: wine_cases.py LINUX_BUILD_DIR WINDOWS_BUILD_DIR

Each case maps a COM port of a fresh wine prefix to the pty of a
virtual-board (a link in $WINEPREFIX/dosdevices), or serves that pty with
ser2net on 127.0.0.1 for the rfc2217:// and socket:// cases, runs the Windows
build on it and checks the console output byte for byte (the seconds figure aside),
the exit status and the image the board received. Prints one line per case,
then "N passed, N failed"; exits non-zero when a case failed.

Every wait is bounded, so a hung program fails its case instead of CI.
BOARDFLASH_KEEP_WINE_DIR=1 keeps the prefix and each case's files for a look;
BOARDFLASH_WINE_ONLY=TEXT runs only the cases whose title holds TEXT.

Not covered: exclusive use of the port. Wine 8 lets a second CreateFileW with
share mode 0 open a COM device that is already open (it enforces sharing for
files only), so a second boardflash.exe would get the port there.
"""

import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from flooding_server import FLOODS, FloodingServer
from ser2net_server import Ser2net, free_port, program as ser2net_program

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from json_stream_check import check as check_stream, load_validator  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "fetch"))
import webserver  # noqa: E402

SCHEMA = Path(__file__).resolve().parent.parent.parent / "doc" / "events.schema.json"

WINE_BOOT_LIMIT = 240  # seconds; a fresh prefix takes 5 to 20 s
RUN_LIMIT = 60  # one run of boardflash.exe; the slowest case needs about 10 s
BOARD_EXIT_LIMIT = 10  # for the board to end once the port is closed

BANNER = (
    "Board programming configuration and parameters:\n"
    "         Using Port                    : {port}\n"
    "         Using Programmer              : arduino\n"
    "         Overriding Baud Rate          : {baud}\n"
    "         Chip                          : {board}\n"
    "\n"
    "Begin loading:\n"
)
FILE_LINES = "Open Serial port: {port}\nGet input file name: {url}\nGet input file size: {size}\n"
TRANSFER_HEAD = "Reading input file {url}\nWriting flash ({size} bytes):\n\nWriting | "
REPORT = " | {percent}% S\n\nWrote {wrote} bytes to flash!\n\nClose input file {url}\n\n{verdict}\n\n"
DONE = "Loading data done.  Thank you"
FAIL = "Loading data fail."


def expected(port, baud, board, url, size, marks=None, percent=0, wrote=0, done=False, file_lines_only=False):
    """The whole console output of one run; marks None means the port never opened."""
    text = BANNER.format(port=port, baud=baud, board=board)
    text += FILE_LINES.format(port=port, url=url, size=size)
    if file_lines_only:
        return text
    if marks is not None:
        text += TRANSFER_HEAD.format(url=url, size=size) + marks
    text += REPORT.format(percent=percent, wrote=wrote, url=url, verdict=DONE if done else FAIL)
    return text


def without_seconds(output):
    return re.sub(r" \d+\.\d\ds\n", " S\n", output)


def test_image(size):
    """Every byte value, in an order that differs from frame to frame."""
    pattern = bytes(range(256)) + bytes(range(255, -1, -1)) + bytes((i * 7 + 3) % 256 for i in range(256))
    return (pattern * (size // len(pattern) + 1))[:size]


class Wine:
    """A fresh prefix with its own wineserver, removed again by close()."""

    def __init__(self, root):
        self.wine64 = "/usr/lib/wine/wine64"
        self.wineserver = shutil.which("wineserver") or "/usr/lib/wine/wineserver64"
        self.prefix = root / "prefix"
        self.prefix.mkdir()
        self.env = dict(os.environ)
        self.env.pop("DISPLAY", None)
        self.env.update(
            WINEPREFIX=str(self.prefix),
            WINEDEBUG="-all",
            WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
            # Wine reads the Unix command line in the locale's encoding.
            LC_ALL="C.UTF-8",
        )

    def boot(self):
        # The server outlives this call; its output (an object dump when it is
        # killed) goes to a file, not into the results.
        with open(self.prefix.parent / "wineserver.log", "wb") as log:
            subprocess.run([self.wineserver, "-p"], env=self.env, check=True, timeout=30,
                           stdout=log, stderr=subprocess.STDOUT)
        subprocess.run(
            [self.wine64, "wineboot", "--init"],
            env=self.env, check=True, timeout=WINE_BOOT_LIMIT,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )

    def unlink(self, com):
        link = self.prefix / "dosdevices" / com.lower()
        if link.is_symlink() or link.exists():
            link.unlink()

    def link(self, com, target):
        self.unlink(com)
        (self.prefix / "dosdevices" / com.lower()).symlink_to(target)

    def close(self):
        for args in (["-k"], ["-w"]):
            try:
                subprocess.run([self.wineserver, *args], env=self.env, timeout=30,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                pass


class Board:
    """One virtual-board, ready once it has printed its pty path."""

    def __init__(self, command, work, options):
        self.out = work / "board.bin"
        self.log = work / "board.log"
        self.errors = work / "board.err"
        with open(self.errors, "wb") as errors:
            self.process = subprocess.Popen(
                [command, "--out", str(self.out), "--log", str(self.log), *options],
                stdout=subprocess.PIPE, stderr=errors, start_new_session=True,
            )
        self.pty = self._first_line()

    def _first_line(self):
        deadline = time.monotonic() + 10
        line = b""
        os.set_blocking(self.process.stdout.fileno(), False)
        while not line.endswith(b"\n"):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("virtual-board printed no pty path")
            chunk = self.process.stdout.read()
            if chunk:
                line += chunk
            else:
                time.sleep(0.02)
        return line.decode().splitlines()[0]

    def frames(self):
        """The selectors of the frames the board answered, in order."""
        if not self.log.exists():
            return []
        return [line.split()[0] for line in self.log.read_text().splitlines() if line.strip()]

    def finish(self, limit=BOARD_EXIT_LIMIT):
        """Waits for the board to end by itself, else stops it. True if it ended by itself."""
        try:
            self.process.wait(timeout=limit)
            return True
        except subprocess.TimeoutExpired:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            return False


class Run:
    """boardflash.exe started under wine; its output goes to a file."""

    def __init__(self, wine, exe, work, args):
        self.output = work / "stdout.txt"
        self.errors = work / "stderr.txt"
        with open(self.output, "wb") as out, open(self.errors, "wb") as err:
            # wine64 becomes the Windows process itself, so this pid is the
            # one to signal for Ctrl-C.
            self.process = subprocess.Popen(
                [wine.wine64, str(exe), *args], cwd=work, env=wine.env,
                stdout=out, stderr=err, stdin=subprocess.DEVNULL, start_new_session=True,
            )

    def text(self):
        return self.output.read_bytes().decode("utf-8", errors="replace")

    def error_lines(self):
        return self.errors.read_bytes().decode("utf-8", errors="replace").splitlines()

    def wait_for(self, fragment, limit=30):
        deadline = time.monotonic() + limit
        while fragment not in self.output.read_bytes():
            if time.monotonic() > deadline or self.process.poll() is not None:
                return False
            time.sleep(0.02)
        return True

    def ctrl_c(self):
        # Wine turns SIGINT into CTRL_C_EVENT for the console handlers.
        self.process.send_signal(signal.SIGINT)

    def wait(self):
        try:
            return self.process.wait(timeout=RUN_LIMIT)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
            return None


class Context:
    def __init__(self, root, wine, exe, board_command):
        self.root, self.wine, self.exe, self.board_command = root, wine, exe, board_command
        self.count = 0

    def workdir(self):
        self.count += 1
        work = self.root / f"case{self.count:02d}"
        work.mkdir()
        return work


class Checks:
    """Collects the failed checks of one case."""

    def __init__(self):
        self.problems = []

    def equal(self, what, got, want):
        if got != want:
            self.problems.append(f"{what}:\n      got:  {got!r}\n      want: {want!r}")

    def true(self, what, condition):
        if not condition:
            self.problems.append(what)


def upload(ctx, checks, *, com="COM5", port=None, board_name="Board1", url="fw.bin", size=10000,
           board_options=(), baud="115200", during=None, port_used=True, asked=None, options=()):
    """Runs one upload against a fresh board; returns (board, run, exit status, image).
    The board ends by itself once a host that wrote to it closes the port;
    when the run never gets that far (port_used False) it is stopped."""
    work = ctx.workdir()
    image = test_image(size)
    (work / url).write_bytes(image)
    board = Board(ctx.board_command, work, ["--name", board_name, *board_options])
    ctx.wine.link(com, board.pty)
    run = Run(ctx.wine, ctx.exe, work,
              [*options, "--port", port or com, "--baud", baud, "--board", asked or board_name, "--url", url])
    try:
        if during:
            during(run, checks)
        status = run.wait()
    finally:
        board_ended = board.finish(BOARD_EXIT_LIMIT if port_used else 0)
    checks.true("boardflash.exe did not end within the limit", status is not None)
    checks.true("the board did not end after the port was closed", board_ended or not port_used)
    return board, run, status, image


def case_success(ctx, checks):
    board, run, status, image = upload(ctx, checks)
    checks.equal("exit status", status, 0)
    checks.equal("output", without_seconds(run.text()),
                 expected("COM5", 115200, "Board1", "fw.bin", 10000, "###", 100, 10000, done=True))
    checks.true("image received differs from the file", board.out.exists() and board.out.read_bytes() == image)
    checks.equal("frames", board.frames(), ["identify", "size", "begin", "data:1", "data:2", "data:3", "end"])


def case_port_names(ctx, checks):
    # COM10 and above open only through \\.\; a name given with \\ is used as it is.
    for com, port in (("COM12", "COM12"), ("COM6", r"\\.\COM6")):
        board, run, status, image = upload(ctx, checks, com=com, port=port, size=3000)
        checks.equal(f"{port}: exit status", status, 0)
        checks.equal(f"{port}: output", without_seconds(run.text()),
                     expected(port, 115200, "Board1", "fw.bin", 3000, "#", 100, 3000, done=True))
        checks.true(f"{port}: image received differs", board.out.exists() and board.out.read_bytes() == image)


def case_non_ascii(ctx, checks):
    name, url = "Bøärd-Ω", "fïrmwäre Ω.bin"
    board, run, status, image = upload(ctx, checks, board_name=name, url=url, size=5000)
    checks.equal("exit status", status, 0)
    checks.equal("output", without_seconds(run.text()),
                 expected("COM5", 115200, name, url, 5000, "##", 100, 5000, done=True))
    checks.true("image received differs", board.out.exists() and board.out.read_bytes() == image)


def case_refusals(ctx, checks):
    board, run, status, image = upload(ctx, checks, board_options=["--refuse", "data:2:3", "--refuse", "end:1"])
    checks.equal("exit status", status, 0)
    checks.equal("output", without_seconds(run.text()),
                 expected("COM5", 115200, "Board1", "fw.bin", 10000, "###", 100, 10000, done=True))
    checks.true("image received differs", board.out.exists() and board.out.read_bytes() == image)
    checks.equal("frames", board.frames(),
                 ["identify", "size", "begin", "data:1"] + ["data:2"] * 4 + ["data:3", "end", "end"])


def case_reply_timeout(ctx, checks):
    board, run, status, _ = upload(ctx, checks, board_options=["--silent", "data:3"])
    checks.equal("exit status", status, 1)
    checks.equal("output", without_seconds(run.text()),
                 expected("COM5", 115200, "Board1", "fw.bin", 10000, "##", 81, 8192))
    checks.true("no image may be written", not board.out.exists())
    # Read windows that close on nothing are part of waiting; only the 8 s
    # reply deadline may end the wait, so the report cannot show less.
    seconds = re.search(r" \| 81% (\d+\.\d\d)s\n", run.text())
    checks.true(f"the upload gave up before the reply deadline: {seconds and seconds.group(1)} s",
                seconds is not None and float(seconds.group(1)) >= 8.0)


def case_vanished_board(ctx, checks):
    board, run, status, _ = upload(ctx, checks, board_options=["--vanish", "data:2"])
    checks.equal("exit status", status, 1)
    checks.equal("output", without_seconds(run.text()),
                 expected("COM5", 115200, "Board1", "fw.bin", 10000, "#", 40, 4096))


def case_unusable_port(ctx, checks):
    # Nothing mapped to COM9 (wine maps COM ports to serial devices it finds
    # at boot, hence the unlink); bad speeds are refused before the port opens.
    ctx.wine.unlink("COM9")
    for port, baud in (("COM9", "115200"), ("COM5", "0"), ("COM5", "fast")):
        work = ctx.workdir()
        (work / "fw.bin").write_bytes(test_image(1000))
        run = Run(ctx.wine, ctx.exe, work, ["--port", port, "--baud", baud, "--board", "Board1", "--url", "fw.bin"])
        status = run.wait()
        checks.equal(f"{port} at {baud}: exit status", status, 1)
        checks.equal(f"{port} at {baud}: output", without_seconds(run.text()),
                     expected(port, baud, "Board1", "fw.bin", 1000))


def case_no_port(ctx, checks):
    # Without --port the port stays unopened: the transfer starts and its first write fails.
    work = ctx.workdir()
    (work / "fw.bin").write_bytes(test_image(1000))
    run = Run(ctx.wine, ctx.exe, work, ["--baud", "115200", "--board", "Board1", "--url", "fw.bin"])
    status = run.wait()
    checks.equal("exit status", status, 1)
    checks.equal("output", without_seconds(run.text()), expected("None", 115200, "Board1", "fw.bin", 1000, ""))


def case_ctrl_c_during_transfer(ctx, checks):
    # The board refuses the second data frame for ever, so only Ctrl-C ends the upload.
    def press_ctrl_c(run, checks):
        checks.true("the first data frame was never taken", run.wait_for(b"Writing | #"))
        run.ctrl_c()

    _, run, status, _ = upload(ctx, checks, board_options=["--refuse", "data:2:1000000"], during=press_ctrl_c)
    checks.equal("exit status", status, 1)
    checks.equal("output", without_seconds(run.text()),
                 expected("COM5", 115200, "Board1", "fw.bin", 10000, "#", 40, 4096))


def case_ctrl_c_before_port(ctx, checks):
    # Ctrl-C in the pause between the file lines and the opening of the port
    # ends the run at once, silently.
    def press_ctrl_c(run, checks):
        checks.true("the file lines never came", run.wait_for(b"Get input file size: 10000\n"))
        run.ctrl_c()

    _, run, status, _ = upload(ctx, checks, during=press_ctrl_c, port_used=False)
    checks.equal("exit status", status, 1)
    checks.equal("output", run.text(), expected("COM5", 115200, "Board1", "fw.bin", 10000, file_lines_only=True))


def remote_upload(ctx, checks, *, rfc2217, banner="", board_options=(), during=None):
    """An upload through ser2net serving a fresh board; returns (board, server, run, status, image).
    The image holds every byte value and a long run of 0xFF, the telnet escape byte."""
    work = ctx.workdir()
    image = test_image(6000) + b"\xff" * 5000
    (work / "fw.bin").write_bytes(image)
    board = Board(ctx.board_command, work, ["--name", "Board1", *board_options])
    server = Ser2net(work, board.pty, rfc2217, banner)
    run = Run(ctx.wine, ctx.exe, work, ["--port", server.url, "--baud", "57600", "--board", "Board1", "--url", "fw.bin"])
    try:
        if during:
            during(run, server, checks)
        status = run.wait()
    finally:
        server.close()
        board_ended = board.finish()
    checks.true("boardflash.exe did not end within the limit", status is not None)
    checks.true("the board did not end after the port was closed", board_ended)
    return board, server, run, status, image


def case_remote_forms(ctx, checks):
    # The telnet form drops the server's banner; the raw form is configured without one.
    for rfc2217, banner in ((True, "Welcome to the rack\r\n"), (False, "")):
        board, server, run, status, image = remote_upload(ctx, checks, rfc2217=rfc2217, banner=banner)
        checks.equal(f"{server.url}: exit status", status, 0)
        checks.equal(f"{server.url}: output", without_seconds(run.text()),
                     expected(server.url, 57600, "Board1", "fw.bin", 11000, "###", 100, 11000, done=True))
        checks.true(f"{server.url}: image received differs", board.out.exists() and board.out.read_bytes() == image)
        checks.equal(f"{server.url}: frames", board.frames(),
                     ["identify", "size", "begin", "data:1", "data:2", "data:3", "end"])


def case_remote_server_killed(ctx, checks):
    # The board refuses the second data frame for ever; ser2net dies meanwhile.
    def kill_server(run, server, checks):
        checks.true("the first data frame was never taken", run.wait_for(b"Writing | #"))
        server.kill()

    _, server, run, status, _ = remote_upload(ctx, checks, rfc2217=True, during=kill_server,
                                              board_options=["--refuse", "data:2:1000000"])
    checks.equal("exit status", status, 1)
    checks.equal("output", without_seconds(run.text()),
                 expected(server.url, 57600, "Board1", "fw.bin", 11000, "#", 37, 4096))
    seconds = re.search(r" \| 37% (\d+\.\d\d)s\n", run.text())
    checks.true("the loss of the server was not noticed at once",
                seconds is not None and float(seconds.group(1)) < 5.0)


def case_remote_unusable(ctx, checks):
    # A refused connection fails at once; a peer that never negotiates fails
    # after the negotiation's bound, or at Ctrl-C.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)
        silent_url = f"rfc2217://127.0.0.1:{silent.getsockname()[1]}"
        for port, ctrl_c, within in ((f"rfc2217://127.0.0.1:{free_port()}", False, (0, 1.5)),
                                     (f"socket://127.0.0.1:{free_port()}", False, (0, 1.5)),
                                     (silent_url, False, (5.0, 6.5)),
                                     (silent_url, True, (0, 1.5))):
            work = ctx.workdir()
            (work / "fw.bin").write_bytes(test_image(1000))
            run = Run(ctx.wine, ctx.exe, work, ["--port", port, "--baud", "115200", "--board", "Board1",
                                                "--url", "fw.bin"])
            client = None
            if ctrl_c:
                # Held open: a closed connection would end the run by itself.
                silent.settimeout(30)
                client, _ = silent.accept()
                run.ctrl_c()
            status = run.wait()
            if client:
                client.close()
            what = f"{port}{' and Ctrl-C' if ctrl_c else ''}"
            checks.equal(f"{what}: exit status", status, 1)
            checks.equal(f"{what}: output", without_seconds(run.text()),
                         expected(port, 115200, "Board1", "fw.bin", 1000, percent=0))
            seconds = re.search(r" \| 0% (\d+\.\d\d)s\n", run.text())
            checks.true(f"{what}: the opening took {seconds and seconds.group(1)} s, not {within[0]} to {within[1]}",
                        seconds is not None and within[0] <= float(seconds.group(1)) < within[1])
            # Connections of earlier runs wait in the backlog: gone before the next run.
            silent.setblocking(False)
            try:
                while True:
                    silent.accept()[0].close()
            except BlockingIOError:
                pass


def case_remote_flood(ctx, checks):
    # A server that keeps sending telnet commands, or never ends a
    # subnegotiation: during the negotiation the opening fails at its 5 s
    # bound, after it the echo's 8 s deadline ends the run, and Ctrl-C ends
    # it at once either way.
    runs = [(flood, False, False) for flood in FLOODS]
    runs += [("IAC DO 5", True, False), ("IAC NOP", False, True), ("IAC SB 44 without IAC SE", True, True)]
    for flood, negotiate_first, ctrl_c in runs:
        work = ctx.workdir()
        (work / "fw.bin").write_bytes(test_image(1000))
        server = FloodingServer(flood, negotiate_first)
        try:
            run = Run(ctx.wine, ctx.exe, work, ["--port", server.url, "--baud", "115200", "--board", "Board1",
                                                "--url", "fw.bin"])
            pressed = None
            if ctrl_c:
                checks.true(f"{flood}: the flood did not begin", server.flooding.wait(30))
                time.sleep(0.5)
                pressed = time.monotonic()
                run.ctrl_c()
            status = run.wait()
            ended = time.monotonic()
        finally:
            server.close()
        what = f"{flood} {'after' if negotiate_first else 'during'} the negotiation{' and Ctrl-C' if ctrl_c else ''}"
        checks.equal(f"{what}: exit status", status, 1)
        checks.equal(f"{what}: output", without_seconds(run.text()),
                     expected(server.url, 115200, "Board1", "fw.bin", 1000, "" if negotiate_first else None))
        seconds = re.search(r" \| 0% (\d+\.\d\d)s\n", run.text())
        if ctrl_c:
            checks.true(f"{what}: Ctrl-C took {ended - pressed:.2f} s", ended - pressed < 1.0)
        else:
            within = (8.0, 10.5) if negotiate_first else (5.0, 6.5)
            checks.true(f"{what}: the run took {seconds and seconds.group(1)} s, not {within[0]} to {within[1]}",
                        seconds is not None and within[0] <= float(seconds.group(1)) < within[1])


def list_ports(ctx):
    work = ctx.workdir()
    run = Run(ctx.wine, ctx.exe, work, ["--list-ports"])
    return run, run.wait()


def case_list_ports(ctx, checks):
    # Wine enters the COM ports it maps in the registry's SERIALCOMM list.
    run, status = list_ports(ctx)
    checks.equal("exit status", status, 0)
    checks.equal("standard error", run.error_lines(), [])
    lines = run.text().splitlines()
    checks.true(f"COM1 is not listed: {lines!r}", any(line.split("  ")[0] == "COM1" for line in lines))
    checks.true("the banner is printed", "Board programming" not in run.text())


def case_verbose_missing_port(ctx, checks):
    ctx.wine.unlink("COM9")
    ports, _ = list_ports(ctx)
    work = ctx.workdir()
    (work / "fw.bin").write_bytes(test_image(1000))
    run = Run(ctx.wine, ctx.exe, work, ["-v", "--port", "COM9", "--baud", "115200", "--board", "Board1",
                                        "--url", "fw.bin"])
    status = run.wait()
    checks.equal("exit status", status, 1)
    checks.equal("output", without_seconds(run.text()), expected("COM9", 115200, "Board1", "fw.bin", 1000))
    errors = run.error_lines()
    checks.true(f"error line: {errors!r}",
                bool(errors) and errors[0].startswith("boardflash: error: opening the port: cannot open COM9: "))
    checks.equal("hints", errors[1:],
                 ["boardflash: hint: these serial ports are present:"] +
                 [f"boardflash: hint:   {line}" for line in ports.text().splitlines()])


def case_usb_identity_no_match(ctx, checks):
    # Wine's COM ports have no USB device behind them: nothing matches, and
    # the run fails at the opening of the port without opening any.
    for verbose in (False, True):
        work = ctx.workdir()
        (work / "fw.bin").write_bytes(test_image(1000))
        run = Run(ctx.wine, ctx.exe, work, [*(["-v"] if verbose else []), "--port", "usb:0403:6001:A50285BI",
                                            "--baud", "115200", "--board", "Board1", "--url", "fw.bin"])
        status = run.wait()
        checks.equal(f"-v {verbose}: exit status", status, 1)
        checks.equal(f"-v {verbose}: output", without_seconds(run.text()),
                     expected("usb:0403:6001:A50285BI", 115200, "Board1", "fw.bin", 1000))
        checks.equal(f"-v {verbose}: standard error", run.error_lines(), [
            "boardflash: error: opening the port: no serial port matches usb:0403:6001:A50285BI",
            "boardflash: hint: no USB serial ports are present: is the adapter plugged in? (--list-ports shows the "
            "ports there are)",
        ] if verbose else [])


def case_verbose_wrong_echo(ctx, checks):
    _, run, status, _ = upload(ctx, checks, board_name="Board2", asked="Board1", options=["-v"], size=1000)
    checks.equal("exit status", status, 1)
    checks.equal("output", without_seconds(run.text()),
                 expected("COM5", 115200, "Board1", "fw.bin", 1000, "", 0, 0))
    checks.equal("standard error", run.error_lines(), [
        'boardflash: error: the identify frame: another board answered, "Board2\\r\\n"; '
        'expected "Board1\\r\\n"',
        'boardflash: hint: the board calls itself "Board2": give --board exactly as the board spells it '
        '(case and all)',
    ])


def case_two_boards(ctx, checks):
    work = ctx.workdir()
    image = test_image(30000)
    (work / "fw.bin").write_bytes(image)
    boards = []
    for com in ("COM5", "COM6"):
        (work / com).mkdir()
        boards.append(Board(ctx.board_command, work / com, ["--name", "Board1"]))
        ctx.wine.link(com, boards[-1].pty)
    run = Run(ctx.wine, ctx.exe, work,
              ["--port", "COM5", "--port", "COM6", "--baud", "115200", "--board", "Board1", "--url", "fw.bin"])
    try:
        status = run.wait()
    finally:
        ended = [board.finish(BOARD_EXIT_LIMIT) for board in boards]
    checks.equal("exit status", status, 0)
    checks.true("a board did not end after the port was closed", all(ended))
    text = run.text()
    view, _, table = text.partition("\n\nport ")
    for line in view.splitlines():
        checks.true(f"a line that is not one board's: {line!r}",
                    re.fullmatch(r"COM[56]: (waiting|identifying Board1|writing fw\.bin \(30000 bytes\)|"
                                 r"writing \d+%|done, 30000 bytes in \d+\.\d\d s)", line) is not None)
    for com, board in zip(("COM5", "COM6"), boards):
        checks.true(f"{com}: no done line", f"{com}: done, 30000 bytes in " in view)
        checks.true(f"{com}: image received differs", board.out.exists() and board.out.read_bytes() == image)
    checks.true(f"closing line: {text[-60:]!r}", text.endswith("\n2 of 2 boards done, 0 failed\n"))
    checks.true("table", re.search(r"\nCOM5 +Board1 +30000 +\d+\.\d\d +1 +done\n", "\n" + table) is not None)


def json_stream(checks, what, run, mode="upload"):
    """The run's standard output, checked against the schema and the order rules; its objects."""
    problems, objects = check_stream(run.text(), mode, load_validator(SCHEMA))
    for problem in problems:
        checks.problems.append(f"{what}: {problem}")
    return objects


def case_json(ctx, checks):
    # A success, another board's name and a port that is not there: the same
    # stream as on Linux, the same exit statuses as without --json.
    board, run, status, image = upload(ctx, checks, options=["--json"])
    checks.equal("success: exit status", status, 0)
    objects = json_stream(checks, "success", run)
    checks.equal("success: types", [o.get("type") for o in objects],
                 ["begin", "progress", "progress", "progress", "end"])
    if objects:
        checks.equal("success: begin", {k: objects[0].get(k) for k in ("port", "board", "image", "bytes", "frames")},
                     {"port": "COM5", "board": "Board1", "image": "fw.bin", "bytes": 10000, "frames": 3})
        checks.equal("success: end", [objects[-1].get("result"), objects[-1].get("bytes")], ["success", 10000])
        # Hashed by the system's CNG here: the same digest as anywhere else.
        checks.equal("success: image_sha256", objects[-1].get("image_sha256"), hashlib.sha256(image).hexdigest())
    checks.true("success: image received differs", board.out.exists() and board.out.read_bytes() == image)

    _, run, status, _ = upload(ctx, checks, board_name="Board2", asked="Board1", options=["--json"], size=1000)
    checks.equal("wrong board: exit status", status, 1)
    objects = json_stream(checks, "wrong board", run)
    if objects:
        error = objects[-1].get("error", {})
        checks.equal("wrong board: code and step", [error.get("code"), error.get("step")],
                     ["wrong_board", "the identify frame"])

    ctx.wine.unlink("COM9")
    work = ctx.workdir()
    (work / "fw.bin").write_bytes(test_image(1000))
    run = Run(ctx.wine, ctx.exe, work, ["--json", "--port", "COM9", "--baud", "115200", "--board", "Board1",
                                        "--url", "fw.bin"])
    status = run.wait()
    checks.equal("missing port: exit status", status, 1)
    objects = json_stream(checks, "missing port", run)
    if objects:
        error = objects[-1].get("error", {})
        checks.equal("missing port: code and step", [error.get("code"), error.get("step")],
                     ["port_not_found", "opening the port"])
        checks.true(f"missing port: message {error.get('message')!r}",
                    str(error.get("message", "")).startswith("opening the port: cannot open COM9: "))
        checks.true("missing port: no hint lists the ports present", bool(error.get("hints")))


def case_history(ctx, checks):
    # SQLite is built into the program: the row is in the file. PostgreSQL is not: refused before any frame.
    board, run, status, _ = upload(ctx, checks, size=5000, options=["--history", "record.db", "--label", "SN-1"])
    checks.equal("--history: exit status", status, 0)
    database = sqlite3.connect(str(run.output.parent / "record.db"))
    rows = database.execute("SELECT port, label, result, bytes FROM uploads").fetchall()
    database.close()
    checks.equal("--history: the row", rows, [("COM5", "SN-1", "success", 5000)])
    board, run, status, _ = upload(ctx, checks, port_used=False,
                                   options=["--history", "postgresql://flash:s3cret@127.0.0.1/record"])
    checks.equal("postgresql://: exit status", status, 1)
    errors = "\n".join(run.error_lines())
    checks.true(f"postgresql://: no word of the missing client: {errors!r}", "has no PostgreSQL client" in errors)
    checks.true(f"postgresql://: the password shows: {errors!r}", "s3cret" not in errors and "flash:***@" in errors)
    checks.equal("postgresql://: frames", board.frames(), [])


def case_fetch(ctx, checks):
    # An image at a plain http:// address with its digest, through WinHTTP: fetched, proven, flashed;
    # with another digest, nothing reaches the board; asked again, the cache has it.
    image = test_image(9000)
    routes = webserver.Routes()
    routes.add("/fw.bin", "file", body=image)
    server = webserver.Server(routes)
    try:
        good, other = hashlib.sha256(image).hexdigest(), hashlib.sha256(b"other").hexdigest()
        for digest, want in ((good, 0), (other, 1), (good, 0)):
            work = ctx.workdir()
            board = Board(ctx.board_command, work, ["--name", "Board1"])
            ctx.wine.link("COM5", board.pty)
            run = Run(ctx.wine, ctx.exe, work, ["--json", "--port", "COM5", "--baud", "115200", "--board", "Board1",
                                                "--url", server.url("/fw.bin"), "--sha256", digest])
            try:
                status = run.wait()
            finally:
                board.finish(BOARD_EXIT_LIMIT if want == 0 else 0)
            checks.equal(f"digest {digest[:8]}: exit status", status, want)
            objects = json_stream(checks, f"digest {digest[:8]}", run)
            end = objects[-1] if objects else {}
            if want == 0:
                checks.equal("fetched: image source", end.get("image_source"), server.url("/fw.bin"))
                checks.true("fetched: image received differs", board.out.exists() and board.out.read_bytes() == image)
            else:
                checks.equal("mismatch: code", end.get("error", {}).get("code"), "image_digest_mismatch")
                checks.equal("mismatch: frames", board.frames(), [])
        checks.equal("requests: the cache served the third run", routes.count("/fw.bin"), 2)
    finally:
        server.stop()


def http_get(port, path, limit=10):
    """Status and body of one GET on the loopback, from the Linux side."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=limit)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def case_live_page(ctx, checks):
    # Two boards, one silent at identify (8 s to its no_reply) so that the
    # clients come while the run lasts; the page, the stream and a port in use.
    work = ctx.workdir()
    (work / "fw.bin").write_bytes(test_image(20000))
    boards = []
    for com, options in (("COM5", []), ("COM6", ["--silent", "identify"])):
        (work / com).mkdir()
        boards.append(Board(ctx.board_command, work / com, ["--name", "Board1", *options]))
        ctx.wine.link(com, boards[-1].pty)
    args = ["--port", "COM5", "--port", "COM6", "--baud", "115200", "--board", "Board1", "--url", "fw.bin"]
    run = Run(ctx.wine, ctx.exe, work, args + ["--serve", "0"])
    try:
        deadline = time.monotonic() + 30
        port = None
        while port is None and time.monotonic() < deadline and run.process.poll() is None:
            found = re.search(r"live page at http://127\.0\.0\.1:(\d+)/", "\n".join(run.error_lines()))
            port = int(found.group(1)) if found else None
            time.sleep(0.05)
        checks.true(f"no live page told: {run.error_lines()}", port is not None)
        if port is None:
            return
        status, body = http_get(port, "/")
        checks.true(f"the page: {status}", status == 200 and b"data-pareto" in body)
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
        connection.request("GET", "/events")
        response = connection.getresponse()
        objects = []
        for raw in response:
            line = raw.decode("utf-8").rstrip("\n")
            if line.startswith("data: "):
                objects.append(json.loads(line[len("data: "):]))
                if objects[-1]["type"] == "summary":
                    break
        connection.close()
        validator = load_validator(SCHEMA)
        for o in objects:
            for error in validator.iter_errors(o):
                checks.problems.append(f"an event breaks the schema: {error.message}: {o}")
        checks.equal("first and last event", [objects[0]["type"], objects[-1]["type"]] if objects else [],
                     ["snapshot", "summary"])
        checks.true(f"the silent board's no_reply: {objects[-3:]}",
                    any(o["type"] == "end" and o.get("port") == "COM6" and o["error"]["code"] == "no_reply"
                        for o in objects))
        checks.equal("exit status", run.wait(), 1)
    finally:
        for board in boards:
            board.finish(1)
    # A port another program listens on: refused before any board is touched.
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    try:
        (work / "again").mkdir()
        board = Board(ctx.board_command, work / "again", ["--name", "Board1"])
        ctx.wine.link("COM7", board.pty)
        again = Run(ctx.wine, ctx.exe, work / "again",
                    ["--port", "COM7", "--port", "COM8", "--baud", "115200", "--board", "Board1", "--url",
                     str(work / "fw.bin"), "--serve", str(holder.getsockname()[1])])
        checks.equal("exit status with the port in use", again.wait(), 1)
        checks.true(f"the port in use told: {again.error_lines()}",
                    any("cannot serve the live page on 127.0.0.1:" in line and "in use" in line
                        for line in again.error_lines()))
        checks.equal("frames the board saw", board.frames(), [])
        board.finish(1)
    finally:
        holder.close()


CASES = [
    ("upload succeeds, output and image exact", case_success),
    ("port names COM12 and \\\\.\\COM6", case_port_names),
    ("board name and file path outside ASCII", case_non_ascii),
    ("refused frames are sent again", case_refusals),
    ("reply timeout on the third data frame", case_reply_timeout),
    ("board vanishes at the second data frame", case_vanished_board),
    ("unusable port or speed", case_unusable_port),
    ("no port given", case_no_port),
    ("Ctrl-C during the transfer", case_ctrl_c_during_transfer),
    ("Ctrl-C before the port opens", case_ctrl_c_before_port),
    ("through ser2net: rfc2217:// and socket://", case_remote_forms),
    ("through ser2net: the server killed mid-transfer", case_remote_server_killed),
    ("through ser2net: refused, silent and Ctrl-C", case_remote_unusable),
    ("a flooding server: bounds and Ctrl-C", case_remote_flood),
    ("--list-ports lists the COM ports", case_list_ports),
    ("-v on a missing port lists the ports present", case_verbose_missing_port),
    ("-v on a wrong echo names both names", case_verbose_wrong_echo),
    ("usb:VID:PID:SERIAL with nothing matching fails at the opening", case_usb_identity_no_match),
    ("two boards at once", case_two_boards),
    ("--json: a success, a wrong board and a missing port", case_json),
    ("--history into SQLite; postgresql:// refused", case_history),
    ("an image at an http:// address: fetched with its digest, refused with another", case_fetch),
    ("--serve: the live page and its events to a Linux client; a port in use", case_live_page),
]


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    board_command = Path(sys.argv[1]).resolve() / "tools" / "virtual-board" / "virtual-board"
    exe = Path(sys.argv[2]).resolve() / "boardflash.exe"
    for path in (board_command, exe, Path("/usr/lib/wine/wine64")):
        if not path.exists():
            print(f"missing: {path}", file=sys.stderr)
            return 2
    if ser2net_program() is None:
        print("missing: ser2net", file=sys.stderr)
        return 2

    root = Path(tempfile.mkdtemp(prefix="boardflash-wine-"))
    wine = Wine(root)
    passed = failed = 0
    try:
        started = time.monotonic()
        try:
            wine.boot()
        except (subprocess.SubprocessError, OSError) as error:
            print(f"FAIL wine prefix could not be made: {error}")
            return 1
        print(f"wine prefix ready in {time.monotonic() - started:.1f} s", flush=True)
        ctx = Context(root, wine, exe, board_command)
        only = os.environ.get("BOARDFLASH_WINE_ONLY", "")
        for title, case in CASES:
            if only not in title:
                continue
            checks = Checks()
            try:
                case(ctx, checks)
            except Exception as error:  # a harness fault fails the case, not the run
                checks.problems.append(f"{type(error).__name__}: {error}")
            if checks.problems:
                failed += 1
                print(f"FAIL {title}")
                for problem in checks.problems:
                    print(f"    {problem}")
            else:
                passed += 1
                print(f"ok   {title}")
            sys.stdout.flush()
    finally:
        wine.close()
        if os.environ.get("BOARDFLASH_KEEP_WINE_DIR"):
            print(f"kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
