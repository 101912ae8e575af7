"""Images at web addresses, against real HTTPS and HTTP servers on 127.0.0.1
with a CA the test made: fetched once, proven before any port opens, cached
by digest, bounded, heard, and told in the report, --json and the record."""
import csv
import json
import os
import signal
import sqlite3
import time

import jsonschema

from conftest import cache_files, end_of, image, sha

IMAGE = image(20000)
MISSING_PORT = "/dev/ttyNOSUCHPORT9"


def failure_cases(web):
    """(name, url, extra options, environment, code, what the message holds); every one fails before any port opens."""
    routes, secure, plain = web
    routes.add("/good.bin", "file", body=IMAGE)
    routes.add("/short.bin", "truncated", body=IMAGE[:5000], claimed=len(IMAGE))
    routes.add("/to-plain", "redirect", to=plain.url("/good.bin"))
    for hop in range(7):
        routes.add(f"/loop{hop}", "redirect", to=f"/loop{hop + 1}")
    routes.add("/stall.bin", "stall", body=IMAGE[:3000], claimed=len(IMAGE), seconds=10)
    routes.add("/private.bin", "file", body=IMAGE, need=("Authorization", "Bearer s3cret-t0ken"))
    digest = ["--sha256", sha(IMAGE)]
    return [
        ("wrong digest", secure.url("/good.bin"), ["--sha256", sha(b"other")], {}, "image_digest_mismatch",
         sha(IMAGE)),
        ("body cut short", secure.url("/short.bin"), digest, {}, "fetch_failed", "transfer closed"),
        ("not found", secure.url("/nothing.bin"), digest, {}, "fetch_failed", "HTTP 404"),
        ("https redirected to http", secure.url("/to-plain"), digest, {}, "fetch_failed", "other than https"),
        ("more than 5 redirects", secure.url("/loop0"), digest, {}, "fetch_failed", "redirect"),
        ("stalled", secure.url("/stall.bin"), digest, {"BOARDFLASH_FETCH_STALL_SECONDS": "1"}, "fetch_failed",
         "no byte came for 1 s after 3000 bytes"),
        ("plain http without a digest", plain.url("/good.bin"), [], {}, "fetch_failed", "no SHA-256"),
        ("credentials in the address", secure.url("/good.bin").replace("://", "://user:pw@"), digest, {},
         "fetch_failed", "user name or password"),
        ("credentials not given", secure.url("/private.bin"), digest, {}, "fetch_failed", "HTTP 401"),
        ("offline, nothing cached", secure.url("/good.bin"), digest + ["--offline"], {}, "fetch_failed",
         "--offline"),
    ]


def test_each_failure_ends_the_run_before_any_port_opens(program, web):
    routes = web[0]
    for name, url, extra, env, code, fragment in failure_cases(web):
        status, out, err = program.run("--json", "-v", "--port", MISSING_PORT, "--baud", "115200", "--board",
                                       "Board1", "--url", url, "--cacert", program.ca, *extra, env=env)
        end = end_of(program.events(out))
        assert status == 1, name
        # Any port opened would have failed as port_not_found: the fetch came first.
        assert end["error"]["code"] == code, (name, end)
        assert fragment in end["error"]["message"], (name, end)
        assert end["error"]["hints"], (name, end)
        assert "boardflash: error: " in err and "boardflash: hint: " in err, (name, err)
        if name == "not found":
            assert end["error"]["http_status"] == 404
        if name == "wrong digest":
            assert end["error"]["actual_sha256"] == sha(IMAGE) and end["error"]["expected_sha256"] == sha(b"other")
        if name == "more than 5 redirects":
            assert routes.count("/loop5") == 1 and routes.count("/loop6") == 0
    # The files of the runs went with them; only proven images stay, by digest.
    assert all(name.endswith(".img") for name in cache_files(program)), cache_files(program)


def test_a_certificate_not_trusted_is_refused(program, web):
    routes, secure, _ = web
    routes.add("/good.bin", "file", body=IMAGE)
    status, out, _ = program.run("--json", "--port", MISSING_PORT, "--baud", "115200", "--board", "Board1",
                                 "--url", secure.url("/good.bin"))
    end = end_of(program.events(out))
    assert status == 1 and end["error"]["code"] == "fetch_failed", end
    assert "--cacert" in " ".join(end["error"]["hints"])


def test_a_redirect_chain_ends_in_the_image_the_board_takes(program, web, boards):
    routes, secure, _ = web
    routes.add("/latest", "redirect", to="/releases/latest")
    routes.add("/releases/latest", "redirect", to=secure.url("/releases/2.1/fw.bin"))
    routes.add("/releases/2.1/fw.bin", "file", body=IMAGE)
    board, = boards(1)
    url = secure.url("/latest")
    status, out, err = program.run("--port", board.path, "--baud", "115200", "--board", "Board1", "--url", url,
                                   "--cacert", program.ca, "--sha256", sha(IMAGE).upper())
    assert status == 0, out + err
    board.close()
    assert board.image() == IMAGE
    # The file lines show the address as given; a short download says nothing on standard error.
    assert f"Get input file name: {url}\n" in out and f"Reading input file {url}\n" in out
    assert err == ""


def test_credentials_from_a_header_file_are_sent_and_never_shown(program, web, boards, tmp_path):
    routes, secure, _ = web
    token = "Bearer s3cret-t0ken"
    routes.add("/private.bin", "file", body=IMAGE, need=("Authorization", token))
    headers = tmp_path / "headers"
    headers.write_text(f"# for the artifact server\nAuthorization: {token}\n")
    board, = boards(1)
    db = tmp_path / "record.db"
    status, out, err = program.run("--json", "-v", "--port", board.path, "--baud", "115200", "--board", "Board1",
                                   "--url", secure.url("/private.bin"), "--cacert", program.ca,
                                   "--header-file", str(headers), "--history", str(db))
    assert status == 0, out + err
    end = end_of(program.events(out))
    assert end["image_source"] == secure.url("/private.bin") and end["image_sha256"] == sha(IMAGE)
    fetches = [o for o in program.events(out) if o["type"] == "fetch"]
    assert fetches[-1]["bytes"] == fetches[-1]["total"] == len(IMAGE)
    row = sqlite3.connect(db).execute("SELECT image, image_source, image_sha256 FROM uploads").fetchone()
    assert row == (secure.url("/private.bin"), secure.url("/private.bin"), sha(IMAGE))
    # A header that is not one is refused by its line, its text never repeated.
    headers.write_text(f"Authorization {token}\n")
    status, out, err = program.run("--json", "-v", "--port", board.path, "--baud", "115200", "--board", "Board1",
                                   "--url", secure.url("/private.bin"), "--cacert", program.ca,
                                   "--header-file", str(headers), env={"BOARDFLASH_HTTP_HEADER": token})
    assert status == 1 and "line 1" in err
    for text in (out, err, str(sqlite3.connect(db).execute("SELECT * FROM uploads").fetchall())):
        assert "s3cret" not in text


def test_a_cached_image_needs_no_server(program, web, boards):
    routes, secure, plain = web
    routes.add("/good.bin", "file", body=IMAGE)
    url = plain.url("/good.bin")
    first, second = boards(2)
    args = ["--baud", "115200", "--board", "Board1", "--url", url, "--sha256", sha(IMAGE), "--json"]
    status, out, _ = program.run("--port", first.path, *args)
    assert status == 0 and routes.count("/good.bin") == 1
    assert cache_files(program) == [sha(IMAGE) + ".img"]
    secure.stop()
    plain.stop()
    web[1].stop = web[2].stop = lambda: None
    status, out, err = program.run("--port", second.path, "--offline", *args)
    assert status == 0, out + err
    second.close()
    assert second.image() == IMAGE
    fetch, = [o for o in program.events(out) if o["type"] == "fetch"]
    assert fetch["cached"] is True and fetch["bytes"] == len(IMAGE)
    # A cached copy that no longer has its digest is dropped, never used.
    with open(os.path.join(program.env["XDG_CACHE_HOME"], "boardflash", sha(IMAGE) + ".img"), "r+b") as f:
        f.write(b"X")
    status, out, _ = program.run("--port", MISSING_PORT, "--offline", *args)
    assert status == 1 and end_of(program.events(out))["error"]["code"] == "fetch_failed"
    assert cache_files(program) == []


def test_ctrl_c_is_heard_in_the_middle_of_a_download(program, web):
    routes, secure, _ = web
    routes.add("/slow.bin", "stall", body=IMAGE[:4000], claimed=len(IMAGE), seconds=20)
    child = program.start("--json", "--port", MISSING_PORT, "--baud", "115200", "--board", "Board1", "--url",
                          secure.url("/slow.bin"), "--cacert", program.ca, "--sha256", sha(IMAGE))
    first = json.loads(child.stdout.readline())
    assert first["type"] == "fetch" and first["bytes"] == 4000 and first["total"] == len(IMAGE)
    asked = time.monotonic()
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=10)
    print(f"Ctrl-C heard in {time.monotonic() - asked:.2f} s")
    assert child.returncode == 1
    assert end_of(program.events(json.dumps(first) + "\n" + out.decode()))["error"]["code"] == "interrupted"
    assert cache_files(program) == []  # the partial download is gone


def test_a_manifest_names_each_boards_image_by_a_relative_address(program, web, boards):
    routes, secure, _ = web
    routes.add("/releases/fw/board1-2.1.bin", "file", body=IMAGE)
    manifest = {"boards": {"Board1": {"url": "../fw/board1-2.1.bin", "sha256": sha(IMAGE), "size": len(IMAGE),
                                      "version": "2.1"},
                           "Board2": {"url": "https://elsewhere.invalid/b2.bin", "sha256": sha(b"b2")}}}
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "doc", "manifest.schema.json")) as f:
        jsonschema.Draft202012Validator(json.load(f)).validate(manifest)
    routes.add("/releases/v2/manifest.json", "file", body=json.dumps(manifest).encode())
    where = secure.url("/releases/v2/manifest.json")
    board, = boards(1)
    status, out, err = program.run("--json", "--port", board.path, "--baud", "115200", "--board", "Board1",
                                   "--manifest", where, "--cacert", program.ca)
    assert status == 0, out + err
    assert end_of(program.events(out))["image_source"] == secure.url("/releases/fw/board1-2.1.bin")
    board.close()
    assert board.image() == IMAGE
    # A board the manifest does not name: said before any port opens, with the boards it does name.
    status, out, _ = program.run("--json", "--port", MISSING_PORT, "--baud", "115200", "--board", "Board9",
                                 "--manifest", where, "--cacert", program.ca)
    end = end_of(program.events(out))
    assert status == 1 and end["error"]["code"] == "manifest_error", end
    assert "Board9" in end["error"]["message"] and "Board1, Board2" in end["error"]["message"]


def test_sixteen_boards_of_a_plan_take_one_fetch(program, web, boards, tmp_path):
    routes, secure, _ = web
    routes.add("/fw.bin", "file", body=IMAGE)
    manifest = tmp_path / "manifest.json"
    manifest.write_text(json.dumps({"boards": {"Board1": {"url": secure.url("/fw.bin"), "sha256": sha(IMAGE)}}}))
    many = boards(16)
    plan = tmp_path / "plan.csv"
    plan.write_text("port,board\n" + "".join(f"{board.path},Board1\n" for board in many))
    report = tmp_path / "report.csv"
    status, out, err = program.run("--plan", str(plan), "--baud", "115200", "--manifest", str(manifest),
                                   "--cacert", program.ca, "--report", str(report), timeout=120)
    assert status == 0, out + err
    assert routes.count("/fw.bin") == 1
    for board in many:
        board.close()
        assert board.image() == IMAGE
    rows = list(csv.DictReader(report.open()))
    assert len(rows) == 16
    assert {(row["image"], row["image_source"], row["image_sha256"]) for row in rows} == {
        (secure.url("/fw.bin"), secure.url("/fw.bin"), sha(IMAGE))}
    # A plan's sha256 column that the image does not have: nothing flashed, the one failure said once.
    plan.write_text(f"port,board,image,sha256\n{many[0].path},Board1,{secure.url('/fw.bin')},{sha(b'x')}\n")
    status, out, err = program.run("--plan", str(plan), "--baud", "115200", "--cacert", program.ca, "--json")
    assert status == 1
    assert end_of(program.events(out, "station"))["error"]["code"] == "image_digest_mismatch"
    assert err.count("boardflash: error:") == 1
