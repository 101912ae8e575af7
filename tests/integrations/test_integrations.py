"""The examples under integrations/: every recipe's command line is parsed by
the built program itself, and the LAVA job by LAVA's own schema.

BOARDFLASH_BIN names the built program (CTest sets it)."""
import json
import os
import re
import shlex
import subprocess

import pytest
import yaml
from lava_common.schemas import validate

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "integrations")


def read(path):
    with open(os.path.join(ROOT, path)) as f:
        return f.read()


def fill(text, values):
    for key, value in values.items():
        text = text.replace(key, value)
    return text


def arduino(image, port):
    pattern = re.search(r"^tools\.boardflash\.upload\.pattern=(.*)$", read("arduino/platform.txt"), re.M).group(1)
    values = {"{cmd}": "boardflash", "{serial.port}": port, "{upload.speed}": "115200",
              "{upload.board_name}": "Board1", "{build.path}/{build.project_name}.bin": image,
              "{upload.verbose}": "-v"}
    return shlex.split(fill(pattern, values))


def platformio(image, port):
    command = re.search(r"^upload_command = (.*)$", read("platformio/platformio.ini"), re.M).group(1)
    return shlex.split(fill(command, {"$UPLOAD_PORT": port, "$UPLOAD_SPEED": "115200", "$SOURCE": image}))


def vscode(image, port):
    text = "\n".join(line for line in read("vscode/tasks.json").splitlines() if not line.startswith("//"))
    task = json.loads(text)["tasks"][0]
    values = {"${input:port}": port, "${workspaceFolder}/build/fw.bin": image}
    return [task["command"]] + [fill(arg, values) for arg in task["args"]]


def lava(image, port):
    # LAVA runs the command in the download's folder, with the file's name
    # (the last part of its URL) in place of {IMAGE}.
    command = re.search(r"'(boardflash [^']*)'", read("lava/boardflash-device.jinja2")).group(1)
    argv = shlex.split(command.replace("{IMAGE}", os.path.basename(image)))
    argv[argv.index("--port") + 1] = port
    return argv


@pytest.mark.parametrize("recipe", [arduino, platformio, vscode, lava], ids=lambda r: r.__name__)
def test_each_recipe_names_only_options_the_program_takes(recipe, tmp_path):
    # A build folder with a space in its name, as IDE projects often have.
    image = tmp_path / ("fw.bin" if recipe is lava else "my sketch.bin")
    image.write_bytes(b"\x01" * 100)
    argv = recipe(str(image), str(tmp_path / "ttyNONE"))
    assert argv[0] == "boardflash" and not any("{" in arg or "$" in arg for arg in argv), argv

    # The recipe's own options and --json: the stream's end says how the
    # command line was taken. A missing port is the first thing a parsed,
    # complete command line can fail on here.
    run = subprocess.run([os.environ["BOARDFLASH_BIN"], *argv[1:], "--json"], capture_output=True, text=True,
                         cwd=tmp_path, timeout=60)
    end = json.loads(run.stdout.splitlines()[-1])
    assert (run.returncode, end["type"], end["error"]["code"]) == (1, "end", "port_not_found"), run.stderr
    assert end["error"]["message"].find("ttyNONE") >= 0


def test_the_lava_job_passes_lavas_schema_and_names_the_devices_image():
    job = yaml.safe_load(read("lava/boardflash-job.yaml"))
    validate(job, strict=True)

    deploy = next(action["deploy"] for action in job["actions"] if "deploy" in action)
    assert deploy["to"] == "flasher"
    # LAVA puts the file of image key K in place of {K upper-cased}.
    placeholders = set(re.findall(r"\{([A-Z_]+)\}", read("lava/boardflash-device.jinja2")))
    assert placeholders == {key.upper() for key in deploy["images"]}
