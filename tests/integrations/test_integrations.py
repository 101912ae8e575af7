"""The examples under integrations/: every recipe's command line is parsed by
the built program itself (the PlatformIO recipe's as SCons, the engine
PlatformIO builds with, runs it), and the LAVA job by LAVA's own schema.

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


@pytest.mark.parametrize("recipe", [arduino, vscode, lava], ids=lambda r: r.__name__)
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


# PlatformIO hands upload_command to SCons with $SOURCE, $UPLOAD_PORT and
# $UPLOAD_SPEED filled in: the recipe is run by SCons itself, in a project
# folder with a space in its name, as PlatformIO's custom upload runs it.
def test_the_platformio_recipe_runs_under_scons(tmp_path):
    project = tmp_path / "my project"
    (project / "build dir").mkdir(parents=True)
    (project / "build dir" / "firmware.bin").write_bytes(b"\x01" * 100)
    tools = tmp_path / "bin"
    tools.mkdir()
    (tools / "boardflash").symlink_to(os.environ["BOARDFLASH_BIN"])
    command = re.search(r"^upload_command = (.*)$", read("platformio/platformio.ini"), re.M).group(1)
    (project / "SConstruct").write_text(
        f"env = Environment(ENV={{'PATH': {str(tools) + ':/usr/bin:/bin'!r}}}, UPLOAD_PORT={str(project / 'ttyNONE')!r},\n"
        f"                  UPLOAD_SPEED='115200', UPLOADCMD={command + ' --json'!r})\n"
        "AlwaysBuild(env.Alias('upload', File('build dir/firmware.bin'), Action('$UPLOADCMD')))\n")

    run = subprocess.run(["/usr/bin/scons", "-Q", "-s", "upload"], cwd=project, capture_output=True, text=True,
                         timeout=60)

    events = [json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")]
    assert events, run.stdout + run.stderr
    # The image whole, though its path has a space; then the missing port.
    begin = next(e for e in events if e["type"] == "begin")
    assert (begin["image"], begin["bytes"]) == ("build dir/firmware.bin", 100)
    end = events[-1]
    assert (end["type"], end["error"]["code"]) == ("end", "port_not_found"), run.stdout + run.stderr
    assert end["error"]["message"].find("my project/ttyNONE") >= 0


def test_the_lava_job_passes_lavas_schema_and_names_the_devices_image():
    job = yaml.safe_load(read("lava/boardflash-job.yaml"))
    validate(job, strict=True)

    deploy = next(action["deploy"] for action in job["actions"] if "deploy" in action)
    assert deploy["to"] == "flasher"
    # LAVA puts the file of image key K in place of {K upper-cased}.
    placeholders = set(re.findall(r"\{([A-Z_]+)\}", read("lava/boardflash-device.jinja2")))
    assert placeholders == {key.upper() for key in deploy["images"]}
