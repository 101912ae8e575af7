#!/usr/bin/env python3
"""Checks what boardflash --json printed on standard output.

Usage: json_stream_check.py SCHEMA MODE < output
MODE is "upload" (an upload or a rejected command line: exactly one end, the
last line but for one history object after it), "list" (--list-ports, --version: no upload objects, at most one
end, last) or "station" (many boards: every object but the last names its
port, each port's attempts each keep the upload's rules, and the last object
is the summary, after at most one history object, that counts the boards and
those whose last attempt succeeded; or a refused run's one end) or "watch" (a
station: slot objects and each attempt's upload objects, all naming their slot,
each attempt keeping the upload's rules; last the summary, after at most one
history object, counting what the slots' last objects count).

Every line must be one whole JSON object, valid under SCHEMA (JSON Schema
draft 2020-12, checked with python3-jsonschema), and the stream must keep the
order rules: begin at most once and before any progress or refused; progress
frames and bytes strictly growing, total as begun, and on a success the last
bytes equal to the total; time never going back. Prints each problem on a line
and exits 1 when there is one; wine_cases.py imports check().
"""

import json
import sys

import jsonschema

UPLOAD_TYPES = {"begin", "progress", "refused", "end"}


def load_validator(schema_path):
    with open(schema_path, encoding="utf-8") as file:
        schema = json.load(file)
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def without_history(objects):
    """The stream without the history object that may close an upload's
    objects (rows the record kept for later); problems if it is misplaced."""
    places = [i for i, o in enumerate(objects) if o.get("type") == "history"]
    if not places:
        return objects, []
    if len(places) > 1 or "port" in objects[places[0]]:
        return objects, [f"more than one history object, or one with a port: {places}"]
    rest = objects[:places[0]] + objects[places[0] + 1:]
    last = len(objects) - 1 if objects[-1].get("type") != "summary" else len(objects) - 2
    if places[0] != last:
        return rest, [f"the history object is not after the last end: line {places[0] + 1}"]
    return rest, []


def order_problems(objects, mode):
    objects, problems = without_history(objects)
    types = [o.get("type") for o in objects]
    ends = [i for i, t in enumerate(types) if t == "end"]
    if mode == "upload":
        if len(ends) != 1 or ends[0] != len(objects) - 1:
            problems.append(f"exactly one end, as the last line: ends at {ends} of {len(objects)} lines")
    else:
        if any(t in UPLOAD_TYPES - {"end"} for t in types):
            problems.append(f"upload objects in a {mode} stream: {types}")
        if len(ends) > 1 or (ends and ends[0] != len(objects) - 1):
            problems.append(f"at most one end, as the last line: ends at {ends}")
    begins = [i for i, t in enumerate(types) if t == "begin"]
    if len(begins) > 1:
        problems.append(f"begin more than once: {begins}")
    firsts = [i for i, t in enumerate(types) if t in ("progress", "refused")]
    if firsts and (not begins or begins[0] > firsts[0]):
        problems.append("progress or refused before begin")
    begin = objects[begins[0]] if begins else None
    progress = [o for o in objects if o.get("type") == "progress"]
    for before, after in zip(progress, progress[1:]):
        if after["bytes"] <= before["bytes"] or after["frame"] <= before["frame"]:
            problems.append(f"progress does not grow: {before} then {after}")
    for o in progress:
        if begin and (o["total"] != begin["bytes"] or o["frames"] != begin["frames"]):
            problems.append(f"progress of another image than begun: {o}")
        if o["bytes"] > o["total"] or o["percent"] != o["bytes"] * 100 // o["total"]:
            problems.append(f"progress figures disagree: {o}")
    end = objects[ends[-1]] if ends else None
    if end and end["result"] == "success":
        if progress and progress[-1]["bytes"] != progress[-1]["total"]:
            problems.append(f"a success whose last progress is short of the total: {progress[-1]}")
        if begin and end["bytes"] != begin["bytes"]:
            problems.append(f"a success without the whole image: {end}")
        if begin and len(progress) != begin["frames"]:
            problems.append(f"{len(progress)} progress objects for {begin['frames']} data frames")
    # An image that changed while it was sent counts no bytes, as the report does.
    changed = end and end.get("error", {}).get("code") == "image_changed"
    if end and progress and end["result"] == "fail" and end["bytes"] != (0 if changed else progress[-1]["bytes"]):
        problems.append(f"end bytes differ from the last progress: {end}")
    times = [o.get("time", 0) for o in objects]
    if any(b < a for a, b in zip(times, times[1:])):
        problems.append(f"time goes back: {times}")
    return problems


def station_problems(objects):
    objects, misplaced = without_history(objects)
    if misplaced:
        return misplaced
    if [o.get("type") for o in objects if o.get("type") != "fetch"] == ["end"]:
        return order_problems(objects, "upload")  # refused before any board began
    if not objects or objects[-1].get("type") != "summary":
        return ["the last object is not the summary"]
    problems = []
    attempts = {}  # port -> attempts, each a list of objects ending with its end
    for obj in objects[:-1]:
        if obj.get("type") == "fetch":
            continue  # an image fetched before any board began, for them all
        if obj.get("type") == "summary" or "port" not in obj:
            problems.append(f"an object without its port, or a summary before the last line: {obj}")
            continue
        runs = attempts.setdefault(obj["port"], [[]])
        runs[-1].append(obj)
        if obj.get("type") == "end":
            runs.append([])
    done = 0
    for port, runs in attempts.items():
        if runs[-1]:
            problems.append(f"{port}: objects after its last end: {runs[-1]}")
        runs = [run for run in runs if run]
        for run in runs:
            problems += [f"{port}: {problem}" for problem in order_problems(run, "upload")]
        done += 1 if runs and runs[-1][-1].get("result") == "success" else 0
    summary = objects[-1]
    counted = {"boards": len(attempts), "done": done, "failed": len(attempts) - done}
    if {key: summary.get(key) for key in counted} != counted:
        problems.append(f"the summary {summary} does not count what the stream tells: {counted}")
    return problems


def watch_problems(objects):
    """A station (--watch): slot objects beside each attempt's upload objects, every one naming its slot; the
    summary last (after at most one history object), counting what the slots' last objects count."""
    objects, misplaced = without_history(objects)
    if misplaced:
        return misplaced
    if [o.get("type") for o in objects] == ["end"]:
        return order_problems(objects, "upload")  # refused before the station began
    if not objects or objects[-1].get("type") != "summary":
        return ["the last object is not the summary"]
    problems = []
    attempts = {}  # slot -> attempts, each a list of objects ending with its end
    last = {}  # slot -> its last slot object
    for obj in objects[:-1]:
        if "slot" not in obj or obj.get("type") == "summary":
            problems.append(f"an object without its slot, or a summary before the last line: {obj}")
            continue
        if obj["type"] == "slot":
            last[obj["slot"]] = obj
            continue
        runs = attempts.setdefault(obj["slot"], [[]])
        runs[-1].append(obj)
        if obj.get("type") == "end":
            runs.append([])
    for slot, runs in attempts.items():
        if runs[-1]:
            problems.append(f"{slot}: objects after its last end: {runs[-1]}")
        for run in runs:
            if run:
                problems += [f"{slot}: {problem}" for problem in order_problems(run, "upload")]
    summary = objects[-1]
    for key in ("passed", "failed", "skipped"):
        counted = sum(obj[key] for obj in last.values())
        if summary.get(key) != counted:
            problems.append(f"the summary's {key} {summary.get(key)} is not the slots' {counted}")
    if sorted(s["slot"] for s in summary.get("slots", [])) != sorted(last):
        problems.append(f"the summary's slots are not the slots told: {summary}")
    return problems


def check(text, mode, validator):
    """Returns (problems, objects) for the standard output of one run."""
    problems = []
    objects = []
    if text and not text.endswith("\n"):
        problems.append("the last line is not whole (no line end)")
    for number, line in enumerate(text.splitlines(), 1):
        try:
            obj = json.loads(line)
        except ValueError as error:
            problems.append(f"line {number} is not JSON ({error}): {line!r}")
            continue
        for error in validator.iter_errors(obj):
            problems.append(f"line {number} breaks the schema: {error.message}")
        objects.append(obj)
    if not objects and mode == "upload":
        problems.append("no objects at all")
    if not problems:
        problems += (station_problems(objects) if mode == "station"
                     else watch_problems(objects) if mode == "watch"
                     else order_problems(objects, mode))
    return problems, objects


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in ("upload", "list", "station", "watch"):
        print(__doc__, file=sys.stderr)
        return 2
    data = sys.stdin.buffer.read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        print(f"not UTF-8: {error}")
        return 1
    problems, _ = check(text, sys.argv[2], load_validator(sys.argv[1]))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
