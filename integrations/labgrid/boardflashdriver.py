"""A labgrid driver that writes a firmware image into a board with boardflash.

Load it from an environment file and bind it to the board's serial port:

    imports:
      - /usr/share/boardflash/labgrid/boardflashdriver.py
    targets:
      main:
        resources:
          RawSerialPort:
            port: /dev/ttyUSB0
            speed: 115200
        drivers:
          BoardflashDriver:
            board: Board1
            image: firmware
    images:
      firmware: build/fw.bin
    tools:
      boardflash: /usr/bin/boardflash

Then ``target.get_driver("BoardflashDriver").load()`` writes the ``image`` key's
file, and ``load("other.bin")`` another file. A failed upload raises
BoardflashError, whose ``code`` is the error code of boardflash's --json stream
(wrong_board, port_not_found, no_reply, ...). Rows that boardflash's record
(--history) did not take in time are logged as a warning: the board is flashed.

Every attempt goes into the record when the driver has ``history`` (a SQLite
file or a postgresql:// URL), with ``station``, ``operator`` and ``label``
(the board's serial number) where given. Each is taken from the driver's
attributes, else from the environment variables BOARDFLASH_HISTORY,
BOARDFLASH_STATION, BOARDFLASH_OPERATOR and BOARDFLASH_LABEL, so that a farm
sets them once for every test. A run that fails after a successful upload for
any other reason (its exit status not 0) raises BoardflashError.
"""
import json
import logging
import os
import re
import shutil
import subprocess
import threading
import time

import attr

from labgrid.binding import BindingState
from labgrid.driver.common import Driver
from labgrid.driver.exception import ExecutionError
from labgrid.factory import target_factory
from labgrid.protocol import BootstrapProtocol
from labgrid.resource import NetworkSerialPort
from labgrid.resource.base import SerialPort
from labgrid.step import step
from labgrid.util.proxy import proxymanager

# Progress goes to the log at every tenth of the image, and at least this often
# on a slow line, never per frame.
PROGRESS_STEP_PERCENT = 10
PROGRESS_PERIOD_SECONDS = 5.0


@attr.s(eq=False)
class BoardflashError(ExecutionError):
    """An upload that did not succeed.

    code is the --json stream's error code (None when the driver itself could
    not start the upload); step and hints are the stream's, where it gave any.
    """
    code = attr.ib(default=None)
    step = attr.ib(default="")
    hints = attr.ib(default=attr.Factory(list))

    def __str__(self):
        # The message names the step already, as boardflash -v words it.
        text = f"{self.code}: {self.msg}" if self.code else self.msg
        for hint in self.hints:
            text += f"; hint: {hint}"
        return text


def port_name(resource, *, get_host_and_port=proxymanager.get_host_and_port):
    """The --port value that reaches a labgrid serial port resource."""
    if isinstance(resource, SerialPort):
        if not resource.port:
            raise BoardflashError(f"{resource} has no device path (is the adapter plugged in?)")
        return str(resource.port)
    if isinstance(resource, NetworkSerialPort):
        host, port = get_host_and_port(resource)
        if resource.protocol == "rfc2217":
            # Servers such as ser2net do not always acknowledge the flow
            # control setting; labgrid's own SerialDriver ignores it too.
            return f"rfc2217://{host}:{port}?ign_set_control"
        if resource.protocol == "raw":
            return f"socket://{host}:{port}"
        raise BoardflashError(
            f"{resource} has protocol {resource.protocol!r}; boardflash takes 'rfc2217' or 'raw'")
    raise BoardflashError(f"{resource} is not a serial port boardflash can use")


# The record's options: the driver's attribute, else this environment variable.
RECORD_OPTIONS = {"history": "BOARDFLASH_HISTORY", "station": "BOARDFLASH_STATION",
                  "operator": "BOARDFLASH_OPERATOR", "label": "BOARDFLASH_LABEL"}


def upload_command(tool, port, baud, board, image, record=None):
    """The program's argument list (never a shell string: no value is parsed twice).

    record maps the record's option names (history, station, ...) to values."""
    command = [tool, "--json", "--port", port, "--baud", str(baud), "--board", board, "--url", image]
    for name, value in (record or {}).items():
        command += [f"--{name}", value]
    return command


def shown(command):
    """The argument list as logged: a password in a URL (postgresql://user:secret@host,
    ?password=secret) is left out."""
    def hide(arg):
        arg = re.sub(r"^([a-z][a-z0-9+.-]*://[^/@:]*):[^/]*@", r"\1:***@", arg, flags=re.IGNORECASE)
        return re.sub(r"([?&]password=)[^&]*", r"\1***", arg, flags=re.IGNORECASE)
    return [hide(arg) for arg in command]


def record_options(attributes, environ=os.environ):
    """The record's options as given: each attribute, else its environment
    variable; an empty value counts as not given. Without a history, none."""
    chosen = {}
    for name, variable in RECORD_OPTIONS.items():
        value = attributes.get(name) or environ.get(variable)
        if value:
            chosen[name] = value
    return chosen if "history" in chosen else {}


class ProgressLog:
    """Decides which progress events are worth a log line."""

    def __init__(self, clock=time.monotonic):
        self._clock = clock
        self._next_percent = PROGRESS_STEP_PERCENT
        self._last = clock()

    def due(self, percent):
        now = self._clock()
        if percent >= self._next_percent or now - self._last >= PROGRESS_PERIOD_SECONDS:
            self._next_percent = (percent // PROGRESS_STEP_PERCENT + 1) * PROGRESS_STEP_PERCENT
            self._last = now
            return True
        return False


def _register(cls):
    # An environment loaded twice in one process (two tests, say) executes
    # this file twice; labgrid refuses a second class of the same name.
    return target_factory.drivers.get(cls.__name__) or target_factory.reg_driver(cls)


@_register
@attr.s(eq=False)
class BoardflashDriver(Driver, BootstrapProtocol):
    """Writes an image into the board on the bound serial port with boardflash.

    Args:
        board (str): the name the board must echo
        image (str): optional, a key of the environment's images, loaded when
            load() is given no file
        baud (int): optional, the speed; the port resource's speed by default
        history (str): optional, the record (a SQLite file or a postgresql://
            URL); else BOARDFLASH_HISTORY
        station, operator, label (str): optional, the record's station, operator
            and the board's label; else BOARDFLASH_STATION, ... Without a
            history they are not passed.
    """
    bindings = {"port": {"SerialPort", "NetworkSerialPort"}}

    board = attr.ib(validator=attr.validators.instance_of(str))
    image = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(str)))
    baud = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(int)))
    history = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(str)))
    station = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(str)))
    operator = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(str)))
    label = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(str)))

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self.logger = logging.getLogger(f"{self}:{self.target}")
        tool = self.target.env.config.get_tool("boardflash") if self.target.env else None
        self.tool = tool or "boardflash"

    def on_activate(self):
        pass

    def on_deactivate(self):
        pass

    @Driver.check_active
    @step(args=["filename"])
    def load(self, filename=None):
        """Writes filename, or the image key's file, into the board."""
        image = self._image_path(filename)
        program = shutil.which(self.tool)
        if program is None:
            raise BoardflashError(
                f"program {self.tool} not found; install boardflash or set tools: boardflash: in the environment")
        record = record_options({name: getattr(self, name) for name in RECORD_OPTIONS})
        command = upload_command(program, port_name(self.port), self.baud or self.port.speed, self.board, image,
                                 record)
        with _Released(self):
            self._run(command)

    def _image_path(self, filename):
        if filename is not None:
            return os.path.abspath(filename)
        if self.image is None:
            raise BoardflashError("BoardflashDriver: load() needs a file, or an image key in the driver's attributes")
        try:
            return self.target.env.config.get_image_path(self.image)
        except (KeyError, AttributeError) as e:
            raise BoardflashError(f"BoardflashDriver: no image {self.image!r} in the environment's images") from e

    def _run(self, command):
        self.logger.info("running %s", shown(command))
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, encoding="utf-8", errors="replace")
        errors = []
        reader = threading.Thread(target=lambda: errors.extend(process.stderr), daemon=True)
        reader.start()
        try:
            end = self._follow(process.stdout)
        except BaseException:
            # Ctrl-C in the test run, say: boardflash ends the upload on
            # SIGTERM as on Ctrl-C, and the port is free again.
            process.terminate()
            process.wait()
            raise
        status = process.wait()
        reader.join()
        if end is None:
            raise BoardflashError(f"{command[0]} ended with status {status} and no result", stderr=errors)
        if end["result"] != "success":
            error = end["error"]
            raise BoardflashError(error["message"], stderr=errors, code=error["code"], step=error["step"],
                                  hints=list(error["hints"]))
        if status != 0 and not self._kept:
            # The board took the image, and the run still failed for a reason
            # other than rows kept for later. Standard error says why.
            said = "; ".join(line.strip() for line in errors if line.strip())
            raise BoardflashError(f"{command[0]} ended with status {status} after the upload succeeded"
                                  + (f": {said}" if said else ""), stderr=errors)
        self.logger.info("wrote %d bytes in %.2f s", end["bytes"], end["seconds"])
        # The board has its image; only the record's row waits (kept for
        # boardflash's next run into the same record): a warning, not a failure.
        for kept in self._kept:
            self.logger.warning("%s", kept["message"])

    def _follow(self, lines):
        """Logs the stream's events as they come; returns its end event, or None."""
        self._kept = []
        end = None
        progress = ProgressLog()
        for line in lines:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            kind = event.get("type")
            if kind == "begin":
                self.logger.info("writing %s (%d bytes) to %s on %s", event["image"], event["bytes"],
                                 event["board"], event["port"])
            elif kind == "progress" and progress.due(event["percent"]):
                self.logger.info("%d%% (%d of %d bytes)", event["percent"], event["bytes"], event["total"])
            elif kind == "end":
                end = event
            elif kind == "history":
                self._kept.append(event)
        return end


class _Released:
    """Releases the drivers that hold the same port (a SerialDriver, say, and
    the drivers above it) for the upload, and activates them again after it,
    also when it fails: the port takes one program at a time, and a network
    port's server takes one client."""

    def __init__(self, driver):
        self._driver = driver
        self._active = []

    def __enter__(self):
        driver = self._driver
        target = driver.target
        self._active = [d for d in target.drivers if d.state is BindingState.active and d is not driver]
        for holder in driver.port.clients:
            if holder is not driver and holder.state is BindingState.active:
                driver.logger.info("releasing %s for the upload", holder)
                target.deactivate(holder)
        return self

    def __exit__(self, *exc):
        driver = self._driver
        for holder in self._active:
            if holder.state is not BindingState.active:
                # The upload's own outcome stands: a console that cannot be
                # given back (its port gone after a reset, say) is logged.
                try:
                    driver.target.activate(holder)
                except Exception as error:  # noqa: BLE001 - any failure of another driver
                    driver.logger.warning("cannot give %s back after the upload: %s", holder, error)
        return False
