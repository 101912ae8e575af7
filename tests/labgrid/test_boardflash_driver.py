"""The labgrid driver against Debian's labgrid, the built program, the virtual
board and ser2net: no coordinator, environment files as a farm writes them."""
import logging
import os
import re
import runpy
import sqlite3
import subprocess
import sys
import textwrap

import pytest
from labgrid import Environment
from labgrid.binding import BindingState
from labgrid.driver.exception import ExecutionError

from conftest import DRIVER


@pytest.fixture
def target_of():
    targets = []

    def load(env_file):
        target = Environment(env_file).get_target("main")
        targets.append(target)
        return target

    yield load
    for target in targets:
        target.cleanup()


def local_port(board, server):
    return f"RawSerialPort:\n  port: {board.path}\n  speed: 115200\n"


def network_port(protocol):
    def resource(board, server):
        served = server(protocol)
        return f"NetworkSerialPort:\n  host: 127.0.0.1\n  port: {served.port}\n  protocol: {protocol}\n"
    return resource


PORT_KINDS = {"RawSerialPort": local_port, "rfc2217": network_port("rfc2217"), "raw": network_port("raw")}


@pytest.mark.parametrize("kind", PORT_KINDS)
def test_flashes_through_each_serial_resource(kind, board, ser2net, environment, target_of, tmp_path, caplog):
    frames = 40
    image = tmp_path / "big.bin"
    image.write_bytes(os.urandom(4096 * frames - 100))
    resource = PORT_KINDS[kind](board, ser2net)
    served = re.search(r"^\s*port: (\d+)$", resource, re.M)
    target = target_of(environment(resource, "BoardflashDriver:\n  board: Board1\n  baud: 57600\n"))

    with caplog.at_level(logging.INFO):
        target.get_driver("BoardflashDriver").load(str(image))

    assert board.image() == image.read_bytes()
    messages = [r.getMessage() for r in caplog.records]
    # The port as each kind of resource reaches it, at the driver's own speed.
    port = board.path if kind == "RawSerialPort" else {
        "rfc2217": f"rfc2217://127.0.0.1:{served and served.group(1)}?ign_set_control",
        "raw": f"socket://127.0.0.1:{served and served.group(1)}"}[kind]
    running = next(m for m in messages if m.startswith("running "))
    assert f"'--port', '{port}', '--baud', '57600'," in running
    progress = [m for m in messages if "% (" in m]
    # A line per tenth of the image, not one per frame.
    assert 5 <= len(progress) <= 12 and progress[-1].startswith("100% ")


# The record's options from the driver's attributes, else from the
# environment a farm sets once; a password in the record's URL is never logged.
@pytest.mark.parametrize("given", ["attributes", "environment"])
def test_the_record_takes_station_operator_and_label(given, board, environment, target_of, image, tmp_path,
                                                       monkeypatch, caplog):
    record = {"history": str(tmp_path / "history.db"), "station": "rack-2", "operator": "alice", "label": "SN-7"}
    drivers = "BoardflashDriver:\n  board: Board1\n"
    if given == "attributes":
        drivers += "".join(f"  {name}: {value}\n" for name, value in record.items())
        monkeypatch.setenv("BOARDFLASH_STATION", "not-this-one")  # the attribute wins
    else:
        for name, value in record.items():
            monkeypatch.setenv(f"BOARDFLASH_{name.upper()}", value)
    flasher = target_of(environment(local_port(board, None), drivers)).get_driver("BoardflashDriver")

    with caplog.at_level(logging.INFO):
        flasher.load(str(image))

    with sqlite3.connect(record["history"]) as db:
        rows = db.execute("SELECT station, operator, label, result FROM uploads").fetchall()
    assert rows == [("rack-2", "alice", "SN-7", "success")]


def test_a_password_in_the_record_url_is_not_logged():
    shown = runpy.run_path(DRIVER)["shown"]
    assert shown(["boardflash", "--history", "postgresql://bob:s3cret@db/farm", "--label", "SN-1"]) == [
        "boardflash", "--history", "postgresql://bob:***@db/farm", "--label", "SN-1"]
    assert shown(["postgresql://db/farm?user=bob&password=s3cret&sslmode=require"]) == [
        "postgresql://db/farm?user=bob&password=***&sslmode=require"]


# A run that ends with status 1 after a successful end event (a record row
# that could not be written) is a failure: the status is read too.
def test_a_failing_exit_status_fails_the_load(board, environment, target_of, image, tmp_path):
    tool = tmp_path / "fake-boardflash"
    tool.write_text('#!/bin/sh\necho \'{"type":"end","result":"success","bytes":10000,"seconds":0.5}\'\n'
                    'echo "boardflash: error: the row was not written" >&2\nexit 1\n')
    tool.chmod(0o755)
    env = environment(local_port(board, None))
    text = open(env).read().replace(os.environ["BOARDFLASH_BIN"], str(tool))
    open(env, "w").write(text)
    flasher = target_of(env).get_driver("BoardflashDriver")

    with pytest.raises(ExecutionError, match="status 1 after the upload succeeded: .*the row was not written"):
        flasher.load(str(image))


def test_load_takes_the_file_given_else_the_image_key(board, environment, target_of, image, tmp_path):
    other = tmp_path / "other.bin"
    other.write_bytes(b"\x55" * 5000)
    env = environment(local_port(board, None),
                      "BoardflashDriver:\n  board: Board1\n  image: firmware\n",
                      f"images:\n  firmware: {image}\n")
    flasher = target_of(env).get_driver("BoardflashDriver")

    flasher.load()
    assert board.image() == image.read_bytes()
    flasher.load(str(other))
    assert board.image() == other.read_bytes()


@pytest.mark.parametrize("drivers, extra, code, words", [
    # The board answers with another name.
    ("BoardflashDriver:\n  board: Board2\n  image: firmware\n", "images:\n  firmware: {image}\n", "wrong_board",
     "Board2"),
    # No image key, and no file given.
    ("BoardflashDriver:\n  board: Board1\n", "", None, "needs a file"),
    # An image key the environment does not define.
    ("BoardflashDriver:\n  board: Board1\n  image: missing\n", "images:\n  firmware: fw.bin\n", None, "'missing'"),
])
def test_a_failed_load_raises_with_its_cause(drivers, extra, code, words, board, environment, target_of, image):
    env = environment(local_port(board, None), drivers, extra.format(image=image))
    flasher = target_of(env).get_driver("BoardflashDriver")

    with pytest.raises(ExecutionError) as failure:
        flasher.load()

    assert getattr(failure.value, "code", "absent") == code
    assert words in str(failure.value)
    if code:
        assert str(failure.value).startswith(f"{code}: ")


def test_a_missing_port_raises_port_not_found(environment, target_of, image, tmp_path):
    env = environment(f"RawSerialPort:\n  port: {tmp_path}/ttyNONE\n  speed: 115200\n")
    flasher = target_of(env).get_driver("BoardflashDriver")

    with pytest.raises(ExecutionError) as failure:
        flasher.load(str(image))

    assert failure.value.code == "port_not_found"
    assert "ttyNONE" in str(failure.value)


def test_a_missing_program_is_named(board, environment, target_of, image, tmp_path):
    env = environment(local_port(board, None))
    text = open(env).read().replace(os.environ["BOARDFLASH_BIN"], str(tmp_path / "no-such-boardflash"))
    open(env, "w").write(text)
    flasher = target_of(env).get_driver("BoardflashDriver")

    with pytest.raises(ExecutionError, match="no-such-boardflash not found"):
        flasher.load(str(image))


def test_rows_the_record_kept_are_a_warning_not_a_failure(board, environment, target_of, image, tmp_path, caplog):
    # What boardflash prints when the board took its image and the record did not take the row in time.
    fake = tmp_path / "boardflash-kept"
    fake.write_text(textwrap.dedent("""\
        #!/bin/sh
        echo '{"v":1,"type":"end","time":1.0,"result":"success","bytes":5,"seconds":0.5,"image_sha256":null}'
        echo '{"v":1,"type":"history","time":1.4,"code":"history_error","message":"history h.db: 1 row not written, kept in /s/r.jsonl: the next run into this record writes them first","rows":1,"kept_in":"/s/r.jsonl"}'
        exit 1
        """))
    fake.chmod(0o755)
    env = environment(local_port(board, None))
    text = open(env).read().replace(os.environ["BOARDFLASH_BIN"], str(fake))
    open(env, "w").write(text)
    flasher = target_of(env).get_driver("BoardflashDriver")

    with caplog.at_level(logging.INFO):
        flasher.load(str(image))

    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert any("1 row not written, kept in /s/r.jsonl" in w for w in warnings), warnings


def test_an_unknown_network_protocol_is_refused(environment, target_of, image):
    env = environment("NetworkSerialPort:\n  host: 127.0.0.1\n  port: 9\n  protocol: telnet\n")
    flasher = target_of(env).get_driver("BoardflashDriver")

    with pytest.raises(ExecutionError, match="protocol 'telnet'"):
        flasher.load(str(image))


# ser2net takes one client: a SerialDriver that kept its connection would
# leave the upload none. On a local port the console is given back the same way.
@pytest.mark.parametrize("kind", ["RawSerialPort", "raw"])
def test_a_serial_driver_on_the_port_is_released_and_given_back(kind, board, ser2net, environment, target_of,
                                                                image):
    drivers = "SerialDriver: {}\nBoardflashDriver:\n  board: Board1\n"
    target = target_of(environment(PORT_KINDS[kind](board, ser2net), drivers))
    console = target.get_driver("SerialDriver")
    assert console.serial.is_open

    target.get_driver("BoardflashDriver").load(str(image))

    assert board.image() == image.read_bytes()
    assert console.state is BindingState.active and console.serial.is_open


# The console cannot be given back (its adapter gone after the board's
# reset, say): the upload stays a success, and the log says why.
def test_a_console_that_cannot_be_given_back_leaves_the_upload_a_success(board, environment, target_of, image,
                                                                       monkeypatch, caplog):
    target = target_of(environment(local_port(board, None), "SerialDriver: {}\nBoardflashDriver:\n  board: Board1\n"))
    console = target.get_driver("SerialDriver")
    activate = target.activate

    def refuse(driver):
        if driver is console:
            raise ExecutionError("the adapter is gone")
        activate(driver)

    monkeypatch.setattr(target, "activate", refuse)
    with caplog.at_level(logging.WARNING):
        target.get_driver("BoardflashDriver").load(str(image))

    assert board.image() == image.read_bytes()
    assert any("cannot give" in r.getMessage() and "the adapter is gone" in r.getMessage() for r in caplog.records)


def test_labgrid_pytest_plugin_flashes_through_the_target_fixture(board, environment, image, tmp_path):
    env = environment(local_port(board, None), "BoardflashDriver:\n  board: Board1\n  image: firmware\n",
                      f"images:\n  firmware: {image}\n")
    (tmp_path / "test_flash.py").write_text(textwrap.dedent("""\
        def test_flash(target):
            target.get_driver("BoardflashDriver").load()
        """))

    run = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "--lg-env", env,
                          str(tmp_path / "test_flash.py")], cwd=tmp_path, capture_output=True, text=True,
                         timeout=120)

    assert run.returncode == 0, run.stdout + run.stderr
    assert board.image() == image.read_bytes()



def test_progress_is_logged_per_tenth_or_after_a_pause():
    now = 0.0
    log = runpy.run_path(DRIVER)["ProgressLog"](clock=lambda: now)
    logged = []
    # (seconds, percent): frames of a slow upload, one pause of more than 5 s.
    for now, percent in [(0.1, 2), (0.2, 9), (0.3, 10), (0.4, 15), (6.0, 16), (6.1, 19), (6.2, 31), (6.3, 100)]:
        if log.due(percent):
            logged.append(percent)
    assert logged == [10, 16, 31, 100]
