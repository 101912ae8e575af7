// The built program with --json: every line it prints passes the schema
// (doc/events.schema.json, checked by python3-jsonschema through
// json_stream_check.py) and the stream's order rules, each failure ends with
// its code, the exit status is the one without --json, and in the -v rerun
// the end's message and hints are the -v lines' texts.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "end_to_end.h"
#include "protocol/frame.h"
#include "digest/sha256.h"
#include "sysfs_tree.h"
#include "virtual_board.h"

namespace boardflash {
namespace {

using Json = nlohmann::json;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

struct Stream {
    Outcome run;
    std::vector<Json> objects;

    const Json& end() const { return objects.back(); }
    std::string code() const { return end().contains("error") ? end()["error"]["code"].get<std::string>() : ""; }
    std::vector<std::string> types() const {
        std::vector<std::string> types;
        for (const Json& object : objects) {
            types.push_back(object["type"]);
        }
        return types;
    }
    const Json* first(const std::string& type) const {
        for (const Json& object : objects) {
            if (object["type"] == type) {
                return &object;
            }
        }
        return nullptr;
    }
};

class JsonEndToEnd : public EndToEnd {
protected:
    // What the program printed, through the checker; then its objects.
    Stream checked(const Outcome& run, const std::string& mode = "upload") {
        const fs::path out = dir / "stdout.ndjson";
        const fs::path report = dir / "check.txt";
        std::ofstream(out, std::ios::binary) << run.out;
        // Debian's python3, where scripts/setup.sh installs python3-jsonschema;
        // a python3 found first on the PATH may be a slow shim or lack it.
        const std::string command = "/usr/bin/python3 '" BOARDFLASH_SOURCE_DIR "/tests/json_stream_check.py' '"
                                    BOARDFLASH_SOURCE_DIR "/doc/events.schema.json' " + mode + " <'" + out.string() +
                                    "' >'" + report.string() + "' 2>&1";
        const int status = std::system(command.c_str());
        std::ifstream in(report);
        const std::string problems{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(status, 0) << problems << run.out;
        Stream stream{run, {}};
        for (const std::string& line : linesOf(run.out)) {
            stream.objects.push_back(Json::parse(line, nullptr, false));
        }
        if (mode == "upload" && !stream.objects.empty()) {
            sameAsVerbose(stream);
        }
        return stream;
    }

    Stream json(std::vector<std::string> args, const std::string& mode = "upload") {
        args.insert(args.begin(), "--json");
        return checked(testing::run(args), mode);
    }

    // In the rerun of every case with -v: the error line and the hint lines
    // after it say what the end's message and hints say.
    static void sameAsVerbose(const Stream& stream) {
        if (std::getenv("BOARDFLASH_E2E_VERBOSE") == nullptr || !stream.end().contains("error") ||
            stream.code() == "usage") {
            return;
        }
        const Json& error = stream.end()["error"];
        std::vector<std::string> expected{"boardflash: error: " + error["message"].get<std::string>()};
        for (const Json& hint : error["hints"]) {
            expected.push_back("boardflash: hint: " + hint.get<std::string>());
        }
        std::vector<std::string> told;
        for (const std::string& line : linesOf(stream.run.diagnostics)) {
            if (line.starts_with("boardflash: error: ") || (!told.empty() && line.starts_with("boardflash: hint: "))) {
                // As the stream writes text that is not UTF-8.
                told.push_back(Json::parse(Json(line).dump(-1, ' ', false, Json::error_handler_t::replace)));
            }
        }
        EXPECT_EQ(told, expected) << stream.run.diagnostics;
    }
};

TEST_F(JsonEndToEnd, SuccessWithRefusalsTellsEveryFrame) {
    const std::string url = image(10000);
    vboard::Script script;
    script.refuse = {{"size", 1}, {"data:2", 2}, {"end", 1}};
    vboard::VirtualBoard board(script);
    const std::string port = board.portPath();

    const Stream run = json(args(port, "115200", "Board1", url));
    EXPECT_EQ(run.run.status, 0);
    EXPECT_EQ(run.run.err, "");
    // Refusals close together come as one object with the running count
    // (both of data frame 2 may come, when the board took its time).
    std::vector<Json> told = run.objects;
    told.erase(std::unique(told.begin(), told.end(),
                           [](const Json& a, const Json& b) { return a["type"] == "refused" && b["type"] == "refused"; }),
               told.end());
    std::vector<std::string> types;
    for (const Json& object : told) {
        types.push_back(object["type"]);
    }
    EXPECT_EQ(types, (std::vector<std::string>{"begin", "refused", "progress", "refused", "progress", "progress",
                                               "refused", "end"}));
    ASSERT_EQ(types.size(), 8u);
    EXPECT_EQ(run.objects[0]["port"], port);
    EXPECT_EQ(run.objects[0]["board"], "Board1");
    EXPECT_EQ(run.objects[0]["image"], url);
    EXPECT_EQ(run.objects[0]["bytes"], 10000);
    EXPECT_EQ(run.objects[0]["frames"], 3);
    EXPECT_EQ(run.objects[1]["stage"], "size");
    EXPECT_EQ(run.objects[1]["frame"], 0);
    // The last refusal before the frame went through is always told.
    const auto progress = std::find_if(run.objects.begin() + 3, run.objects.end(),
                                       [](const Json& object) { return object["type"] == "progress"; });
    EXPECT_EQ((*(progress - 1))["frame"], 2);
    EXPECT_EQ((*(progress - 1))["refusals"], 2);
    EXPECT_EQ(run.objects[run.objects.size() - 2]["stage"], "end");
    EXPECT_EQ(run.objects[2]["percent"], 40);
    EXPECT_EQ(run.end()["result"], "success");
    EXPECT_EQ(run.end()["bytes"], 10000);
    EXPECT_EQ(run.end()["image_sha256"], digestText(sha256(contents(url))));
    ASSERT_TRUE(board.waitFinished(5));
    EXPECT_EQ(board.image(), contents(url));
    // -v's success line names the same image.
    if (!run.run.diagnostics.empty()) {
        EXPECT_TRUE(run.run.diagnostics.ends_with(", SHA-256 " + digestText(sha256(contents(url))) + "\n"))
            << run.run.diagnostics;
    }
}

// The image rewritten in place while it is being sent (a build that finished
// late): the board has taken every data frame, a mix of old and new bytes,
// and is never told to take them as the image.
TEST_F(JsonEndToEnd, AnImageRewrittenDuringTheUploadIsNeverASuccess) {
    const std::string url = image(10000);
    const std::string before = digestText(sha256(contents(url)));
    vboard::Script script;
    script.onFrame = [&url](const std::string& selector) {
        if (selector == "data:2") {
            std::fstream(url, std::ios::binary | std::ios::in | std::ios::out).seekp(9000).put('Z');
        }
    };
    vboard::VirtualBoard board(script);

    const Stream run = json(args(board.portPath(), "115200", "Board1", url));
    EXPECT_EQ(run.run.status, 1);
    EXPECT_EQ(run.code(), "image_changed");
    EXPECT_EQ(run.end()["error"]["step"], "the end frame");
    EXPECT_EQ(run.end()["bytes"], 0);  // as the report and the record count them
    EXPECT_EQ(run.end()["image_sha256"], before);
    ASSERT_TRUE(board.waitClosed(5));
    EXPECT_FALSE(board.finished());
    for (const vboard::Frame& frame : board.frames()) {
        EXPECT_NE(frame.type, typeEnd);
    }
    EXPECT_EQ(board.image(), contents(url));  // the new byte went out in frame 3
}

// Bytes that are not UTF-8 become U+FFFD; control bytes and quotes are escaped.
TEST_F(JsonEndToEnd, NamesThatAreNotUtf8StillGiveValidJson) {
    const std::string url = image(100, "fw\x01\"\xC3.bin");
    vboard::Script script;
    script.name = "Bo\xFF" "ard";
    vboard::VirtualBoard board(script);

    const Stream run = json(args(board.portPath(), "115200", script.name, url));
    EXPECT_EQ(run.run.status, 0);
    ASSERT_NE(run.first("begin"), nullptr);
    EXPECT_EQ((*run.first("begin"))["board"], "Bo\xEF\xBF\xBD" "ard");
    EXPECT_EQ((*run.first("begin"))["image"], (dir / "fw\x01\"\xEF\xBF\xBD.bin").string());
    EXPECT_NE(run.run.out.find("fw\\u0001\\\"\xEF\xBF\xBD.bin"), std::string::npos) << run.run.out;
}

// Failures that come at once, before the board is talked to.
TEST_F(JsonEndToEnd, EachEarlyFailureEndsWithItsCode) {
    const std::string url = image(5000);
    vboard::VirtualBoard board(vboard::Script{});
    const std::string pty = board.portPath();
    fs::create_directories(dir / "folder.bin");
    // A TCP port nobody listens on: bound, then let go.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);
    const std::string closed = "socket://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    struct Case {
        std::vector<std::string> args;
        std::string code;
        bool begun;        // a begin object comes first
        std::string step;  // as -v names it
    };
    const std::string opening = "opening the port";
    const Case cases[] = {
        {{"--port", pty, "--baud", "115200", "--board", "Board1"}, "no_image", false, ""},
        {{"--port", pty, "--baud", "115200", "--board", "Board1", "--url", (dir / "missing.bin").string()},
         "image_not_found", false, ""},
        {{"--port", pty, "--baud", "115200", "--board", "Board1", "--url", (dir / "folder.bin").string()},
         "image_unreadable", false, ""},
        {{"--port", pty, "--baud", "115200", "--url", url}, "no_board_name", false, ""},
        {{"--baud", "115200", "--board", "Board1", "--url", url}, "no_port", true, opening},
        {{"--port", pty, "--baud", "115k", "--board", "Board1", "--url", url}, "bad_speed", true, opening},
        {{"--port", pty, "--board", "Board1", "--url", url}, "bad_speed", true, opening},
        {{"--port", "/dev/no-such-port", "--baud", "115200", "--board", "Board1", "--url", url}, "port_not_found", true,
         opening},
        {{"--port", url, "--baud", "115200", "--board", "Board1", "--url", url}, "port_error", true, opening},
        {{"--port", closed, "--baud", "115200", "--board", "Board1", "--url", url}, "connect_failed", true, opening},
        {{"--port", closed + "?poll_modem", "--baud", "115200", "--board", "Board1", "--url", url}, "port_error", true,
         opening},
    };
    for (const Case& c : cases) {
        const Stream run = json(c.args);
        const std::string what = c.code + " " + c.args[1];
        EXPECT_EQ(run.run.status, 1) << what;
        ASSERT_FALSE(run.objects.empty()) << what;
        EXPECT_EQ(run.code(), c.code) << what << run.run.out;
        EXPECT_EQ(run.objects.size(), c.begun ? 2u : 1u) << what << run.run.out;
        EXPECT_EQ(run.end()["error"]["step"], c.step) << what;
        EXPECT_EQ(run.end()["bytes"], 0) << what;
        EXPECT_TRUE(board.wire().empty()) << what << ": " << board.wire().size() << " bytes reached the board";
    }
}

// With --json anywhere on it, a command line that the parser stops ends in
// one end object, the parser's text on standard error as without --json.
TEST_F(JsonEndToEnd, RejectedCommandLinesAndHelpEndWithUsage) {
    const std::vector<std::string> lines[] = {{"--bogus"}, {"--port"}, {"extra"}, {"--help"}, {"-h"}, {"--json"}};
    for (const std::vector<std::string>& args : lines) {
        const Stream run = json(args);
        EXPECT_EQ(run.run.status, 1) << args[0];
        ASSERT_EQ(run.objects.size(), 1u) << args[0] << run.run.out;
        EXPECT_EQ(run.code(), "usage") << args[0];
        EXPECT_TRUE(run.run.err.starts_with("Usage: boardflash ")) << args[0] << run.run.err;
    }
    const Stream help = json({"--help"});
    EXPECT_NE(help.run.err.find("\nOptions:\n"), std::string::npos) << help.run.err;
    const Stream twice = json({"--bogus", "--json"});  // --json twice: still rejected, still one end
    EXPECT_EQ(twice.objects.size(), 1u);
    EXPECT_EQ(twice.code(), "usage");
}

TEST_F(JsonEndToEnd, VersionIsOneObject) {
    const Stream run = json({"--version"}, "list");
    EXPECT_EQ(run.run.status, 0);
    ASSERT_EQ(run.objects.size(), 1u);
    EXPECT_EQ(run.objects[0]["type"], "version");
    EXPECT_EQ(run.objects[0]["version"], BOARDFLASH_PROJECT_VERSION);
}

// Reply deadlines (about 9 s each): separate cases, so that they overlap.
TEST_F(JsonEndToEnd, AnotherBoardIsAWrongBoard) {
    vboard::Script script;
    script.name = "Board2";
    vboard::VirtualBoard board(script);
    const Stream run = json(args(board.portPath(), "115200", "Board1", image(1000)));
    EXPECT_EQ(run.run.status, 1);
    EXPECT_EQ(run.code(), "wrong_board");
    EXPECT_EQ(run.end()["error"]["step"], "the identify frame");
    EXPECT_EQ(run.end()["error"]["hints"].size(), 1u);
}

TEST_F(JsonEndToEnd, SilenceIsNoReply) {
    vboard::Script script;
    script.silent = {"data:2"};
    vboard::VirtualBoard board(script);
    const Stream run = json(args(board.portPath(), "115200", "Board1", image(10000)));
    EXPECT_EQ(run.run.status, 1);
    EXPECT_EQ(run.code(), "no_reply");
    EXPECT_EQ(run.end()["bytes"], 4096);
    EXPECT_GE(run.end()["seconds"].get<double>(), 8.0);
    EXPECT_EQ(run.end()["error"]["step"], "data frame 2 of 3 (type 5, image bytes 4096 to 8191)");
}

TEST_F(JsonEndToEnd, AnUnknownAnswerIsABadReply) {
    vboard::Script script;
    script.reply = {{"size", "ok\r\n"}};
    vboard::VirtualBoard board(script);
    const Stream run = json(args(board.portPath(), "115200", "Board1", image(1000)));
    EXPECT_EQ(run.run.status, 1);
    EXPECT_EQ(run.code(), "bad_reply");
    EXPECT_EQ(run.end()["error"]["step"], "the size frame");
}

TEST_F(JsonEndToEnd, AVanishedBoardAndABusyPort) {
    vboard::Script script;
    script.vanishAt = "data:2";
    vboard::VirtualBoard board(script);
    const Stream vanished = json(args(board.portPath(), "115200", "Board1", image(10000)));
    EXPECT_EQ(vanished.run.status, 1);
    EXPECT_EQ(vanished.code(), "vanished");
    EXPECT_EQ(vanished.end()["bytes"], 4096);

    vboard::VirtualBoard held(vboard::Script{});
    const int holder = ::open(held.portPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const Stream busy = json(args(held.portPath(), "115200", "Board1", image(1000)));
    ::close(holder);
    EXPECT_EQ(busy.run.status, 1);
    EXPECT_EQ(busy.code(), "port_busy");
}

// Run as an ordinary user against a port of group dialout, mode 0660.
TEST_F(JsonEndToEnd, APortWithoutPermission) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to hand the port to group dialout and to run as nobody";
    }
    const std::string url = image(1000);
    fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    const fs::path program = dir / "boardflash";  // the build folder may be closed to other users
    fs::copy_file(BOARDFLASH_BIN, program);
    vboard::VirtualBoard board(vboard::Script{});
    ASSERT_EQ(::chown(board.portPath().c_str(), 0, 20), 0);
    ASSERT_EQ(::chmod(board.portPath().c_str(), 0660), 0);
    std::vector<std::string> given = args(board.portPath(), "115200", "Board1", url);
    given.push_back("--json");
    testing::Child child = testing::start(
        given, {}, {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"}, program.string());
    const Stream run = checked(testing::finish(child, 30));
    EXPECT_EQ(run.run.status, 1);
    EXPECT_EQ(run.code(), "permission_denied");
    EXPECT_EQ(run.end()["error"]["hints"].size(), 2u);
}

// Ctrl-C, SIGTERM and SIGHUP: during the transfer, and in the pause before
// the port opens (the end then names no step).
class JsonInterrupts : public JsonEndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(JsonInterrupts, EndTheStreamAsInterrupted) {
    const std::string url = image(10000);
    std::atomic<pid_t> child{-1};
    std::atomic<bool> sent{false};
    vboard::Script script;
    script.refuse = {{"data:2", 1 << 30}};
    const int signal = GetParam();
    script.onFrame = [&child, &sent, signal](const std::string& selector) {
        if (selector == "data:2" && child.load() > 0 && !sent.exchange(true)) {
            ::kill(child.load(), signal);
        }
    };
    vboard::VirtualBoard board(script);
    std::vector<std::string> given = args(board.portPath(), "115200", "Board1", url);
    given.push_back("--json");

    testing::Child program = testing::start(given);
    child = program.pid;
    const Stream during = checked(testing::finish(program, 30));
    EXPECT_EQ(during.run.status, 1);
    EXPECT_EQ(during.code(), "interrupted");
    EXPECT_TRUE(during.end()["error"]["step"].get<std::string>().starts_with("data frame 2 of 3")) << during.run.out;
    EXPECT_EQ(during.end()["bytes"], 4096);

    testing::Child paused = testing::start(given);
    ASSERT_TRUE(testing::waitForOutput(paused, "\"type\":\"begin\"", 10));
    ::kill(paused.pid, signal);
    const Stream before = checked(testing::finish(paused, 10));
    EXPECT_EQ(before.run.status, 1);
    EXPECT_EQ(before.types(), (std::vector<std::string>{"begin", "end"}));
    EXPECT_EQ(before.code(), "interrupted");
    EXPECT_EQ(before.end()["error"]["step"], "");

    // The signal that came, by name and in the -v words.
    const std::pair<const char*, const char*> named = signal == SIGINT    ? std::pair{"ctrl_c", "interrupted by Ctrl-C"}
                                                      : signal == SIGTERM ? std::pair{"terminate", "terminated"}
                                                                          : std::pair{"hang_up", "hang-up"};
    for (const Stream* run : {&during, &before}) {
        EXPECT_EQ(run->end()["error"]["signal"], named.first);
        EXPECT_NE(run->end()["error"]["message"].get<std::string>().find(named.second), std::string::npos)
            << run->end()["error"]["message"];
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, JsonInterrupts, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// The port list of a sysfs and /dev tree made here: one object per port, a
// field per fact; and usb: names that none or two ports match.
TEST_F(JsonEndToEnd, ListPortsAndUsbIdentities) {
    const fs::path root = dir / "root";
    const testing::SysfsTree tree{root / "sys", root / "dev"};
    tree.usbSerialAdapter("1-1", "ttyUSB0", {{"idVendor", "0403"}, {"idProduct", "6001"}, {"serial", "A50285BI"},
                                             {"manufacturer", "FTDI"}, {"product", "FT232R \x01\xFF UART"}});
    tree.usbSerialAdapter("1-4", "ttyUSB1", {{"idVendor", "0403"}, {"idProduct", "6001"}, {"serial", "A50285BJ"}});
    const fs::path uart = tree.sys / "devices/pnp0/00:04";
    testing::write(uart / "tty/ttyS0/type", "4");
    tree.tty(uart, "ttyS0", "pnp/drivers/serial");
    for (const char* name : {"ttyUSB0", "ttyUSB1", "ttyS0"}) {
        testing::write(tree.dev / name, "");
    }
    const auto run = [&root](std::vector<std::string> args) {
        args.push_back("--json");
        testing::Child child = testing::start(args, {}, {"/usr/bin/env", "BOARDFLASH_SYSTEM_ROOT=" + root.string()});
        return testing::finish(child, 30);
    };

    const Stream list = checked(run({"--list-ports"}), "list");
    EXPECT_EQ(list.run.status, 0);
    ASSERT_EQ(list.objects.size(), 3u) << list.run.out;
    const Json& usb = list.objects[1];
    EXPECT_EQ(usb["name"], (root / "dev/ttyUSB0").string());
    EXPECT_EQ(usb["usb"], "usb:0403:6001:A50285BI");
    EXPECT_EQ(usb["vendor_id"], "0403");
    EXPECT_EQ(usb["product_id"], "6001");
    EXPECT_EQ(usb["serial"], "A50285BI");
    EXPECT_EQ(usb["manufacturer"], "FTDI");
    EXPECT_EQ(usb["product"], "FT232R \x01\xEF\xBF\xBD UART");
    EXPECT_EQ(usb["driver"], "ftdi_sio");
    const Json& uartPort = list.objects[0];
    EXPECT_EQ(uartPort["usb"], nullptr);
    EXPECT_EQ(uartPort["serial"], nullptr);

    const std::string url = image(1000);
    const Stream none = checked(run(args("usb:0403:6001:0000", "115200", "Board1", url)));
    EXPECT_EQ(none.code(), "port_not_found");
    EXPECT_FALSE(none.end()["error"]["hints"].empty());
    const Stream two = checked(run(args("usb:0403:6001", "115200", "Board1", url)));
    EXPECT_EQ(two.code(), "port_error");
    EXPECT_EQ(two.run.status, 1);
}

// Many boards: every object names its board's port, each board's attempts
// keep the order of one upload, and a summary counts them at the end.
TEST_F(JsonEndToEnd, ManyBoardsNameTheirPortsAndEndWithTheSummary) {
    const std::string url = image(10000);
    vboard::VirtualBoard good(vboard::Script{});
    vboard::Script vanishing;
    vanishing.vanishAt = "data:2";
    vboard::VirtualBoard gone(vanishing);
    const Stream stream = json({"--port", good.portPath(), "--port", gone.portPath(), "--baud", "115200", "--board",
                                "Board1", "--url", url},
                               "station");
    EXPECT_EQ(stream.run.status, 1);
    ASSERT_FALSE(stream.objects.empty());
    const Json& summary = stream.objects.back();
    EXPECT_EQ(summary["type"], "summary");
    EXPECT_EQ(summary["boards"], 2);
    EXPECT_EQ(summary["done"], 1);
    EXPECT_EQ(summary["failed"], 1);
    std::map<std::string, Json> ends;
    for (const Json& object : stream.objects) {
        if (object["type"] == "end") {
            ends[object["port"]] = object;
        }
    }
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[good.portPath()]["result"], "success");
    EXPECT_EQ(ends[gone.portPath()]["error"]["code"], "vanished");
    EXPECT_EQ(good.image(), contents(url));

    // A plan refused before any port opens: one end, code usage.
    const std::string plan = (dir / "plan.csv").string();
    std::ofstream(plan) << "port,board\n";
    const Stream refused = json({"--plan", plan, "--baud", "115200"}, "station");
    EXPECT_EQ(refused.run.status, 1);
    ASSERT_EQ(refused.objects.size(), 1u);
    EXPECT_EQ(refused.code(), "usage");
    EXPECT_EQ(refused.end()["error"]["message"], plan + ": line 1: no column image in the header; it needs port, board and image");
}

}  // namespace
}  // namespace boardflash
