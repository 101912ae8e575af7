// The built program against the virtual board on a pseudo-terminal: console
// output byte for byte (the seconds figure aside), exit status, the frames on
// the wire and the image that arrives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "end_to_end.h"
#include "program.h"
#include "protocol/frame.h"
#include "virtual_board.h"

namespace boardflash {
namespace {

// The port's exclusive flag as a new opener finds it, or -1 when it cannot
// be read (root ignores the flag, so it is read rather than tried).
int exclusiveFlag(const std::string& port) {
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    int exclusive = -1;
    if (fd >= 0 && ::ioctl(fd, TIOCGEXCL, &exclusive) != 0) {
        exclusive = -1;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return exclusive;
}

TEST_F(EndToEnd, UploadsAnImageWithEveryByteValue) {
    const std::string url = image(10000);
    vboard::Script script;
    script.name = "Board1";
    vboard::VirtualBoard board(script);
    const std::string port = board.portPath();

    const Outcome run = testing::run(args(port, "115200", "Board1", url));
    EXPECT_EQ(testing::withoutSeconds(run.out), banner(port, "115200", "Board1") + fileLines(port, url, 10000) +
                                                    writingLines(url, 10000) + report("### | 100%", 10000, url, true));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    ASSERT_TRUE(board.waitFinished(5));
    EXPECT_EQ(board.image(), contents(url));

    // Exactly these frames, in this order, and nothing else on the wire.
    const auto data = contents(url);
    std::vector<std::uint8_t> expected;
    const auto add = [&](const Bytes& frame) { expected.insert(expected.end(), frame.begin(), frame.end()); };
    add(packet(text("Board"), 5, 0));
    add({0x55, 0xAA, 0x00, 0x04, 0x01, 0x00, 0x00, 0x27, 0x10, 0x36});
    add(packet(text("begin:"), 6, 2));
    for (std::size_t offset = 0, type = 4; offset < data.size(); offset += 4096, ++type) {
        const std::size_t n = std::min<std::size_t>(4096, data.size() - offset);
        add(packet(std::span(data).subspan(offset, n), n, static_cast<std::uint8_t>(type)));
    }
    add(packet(text("end."), 4, 3));
    EXPECT_EQ(board.wire(), expected);

    // The port is left for the next program: no exclusive flag stays behind.
    EXPECT_EQ(exclusiveFlag(port), 0);
}

TEST_F(EndToEnd, RefusedFramesAreSentAgainUntilTaken) {
    const std::string url = image(3 * 4096 + 5);
    vboard::Script script;
    script.name = "Pl\xC3\xA4tine-\xE2\x91\xA0";  // the echo is compared as UTF-8 bytes
    script.refuse = {{"size", 1}, {"begin", 2}, {"data:2", 3}, {"end", 1}};
    vboard::VirtualBoard board(script);

    const Outcome run = testing::run(args(board.portPath(), "115200", script.name, url));
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("Writing | #### | 100% "), std::string::npos) << run.out;
    ASSERT_TRUE(board.waitFinished(5));
    EXPECT_EQ(board.image(), contents(url));

    std::vector<int> types;
    for (const vboard::Frame& frame : board.frames()) {
        types.push_back(frame.type);
    }
    EXPECT_EQ(types, (std::vector<int>{0, 1, 1, 2, 2, 2, 4, 5, 5, 5, 5, 6, 7, 3, 3}));
}

// A board that stops answering costs one reply deadline, about 9 s: these run
// as separate cases so that they overlap.
TEST_F(EndToEnd, BoardSilentAtTheThirdDataFrame) {
    const std::string url = image(10000);
    vboard::Script script;
    script.silent = {"data:3"};
    vboard::VirtualBoard board(script);
    const std::string port = board.portPath();

    const Outcome run = testing::run(args(port, "115200", "Board1", url));
    EXPECT_EQ(testing::withoutSeconds(run.out), banner(port, "115200", "Board1") + fileLines(port, url, 10000) +
                                                    writingLines(url, 10000) + report("## | 81%", 8192, url, false));
    EXPECT_EQ(run.status, 1);
    EXPECT_GT(run.seconds, 9.0);  // 1 s pause, then the whole 8 s deadline
}

// The echo must be exactly the name, on a line of its own: a board whose name
// merely ends with the one asked for is another board.
struct WrongEcho {
    const char* testName;
    std::string boardName;  // what the board echoes
    std::string asked;      // --board
};

void PrintTo(const WrongEcho& echo, std::ostream* os) {
    *os << echo.testName;
}

class WrongBoard : public EndToEnd, public ::testing::WithParamInterface<WrongEcho> {};

TEST_P(WrongBoard, IsNeverAccepted) {
    const std::string url = image(100);
    vboard::Script script;
    script.name = GetParam().boardName;
    vboard::VirtualBoard board(script);

    const Outcome run = testing::run(args(board.portPath(), "115200", GetParam().asked, url));
    EXPECT_EQ(testing::withoutSeconds(run.out).substr(run.out.find("Writing | ")),
              "Writing | " + report(" | 0%", 0, url, false));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(board.frames().size(), 1u);  // the identify frame goes once
}

INSTANTIATE_TEST_SUITE_P(Echoes, WrongBoard,
                         ::testing::Values(WrongEcho{"OtherCase", "board1", "Board1"},
                                           WrongEcho{"LongerName", "Rig-abc-Board1", "Board1"},
                                           WrongEcho{"EmptyName", "B1", ""}),
                         [](const auto& info) { return std::string(info.param.testName); });

TEST_F(EndToEnd, VanishedBoardFailsAtOnce) {
    const std::string url = image(10000);
    vboard::Script script;
    script.vanishAt = "data:2";
    vboard::VirtualBoard board(script);

    const Outcome run = testing::run(args(board.portPath(), "115200", "Board1", url));
    EXPECT_EQ(testing::withoutSeconds(run.out).substr(run.out.find("Writing | ")),
              "Writing | " + report("# | 40%", 4096, url, false));
    EXPECT_EQ(run.status, 1);
    EXPECT_LT(run.seconds, 8.0);  // no reply deadline spent on a hung-up line
}

// Ctrl-C, an IDE's stop button and a closed terminal end a run alike.
class Interrupts : public EndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(Interrupts, DuringTheTransferPrintTheFailReportAndReleaseThePort) {
    const std::string url = image(10000);
    std::atomic<pid_t> child{-1};
    vboard::Script script;
    script.refuse = {{"data:2", 1 << 30}};  // only the signal can end this upload
    std::atomic<bool> sent{false};
    const int signal = GetParam();
    script.onFrame = [&child, &sent, signal](const std::string& selector) {
        if (selector == "data:2" && child.load() > 0 && !sent.exchange(true)) {
            ::kill(child.load(), signal);
        }
    };
    vboard::VirtualBoard board(script);

    testing::Child program = testing::start(args(board.portPath(), "115200", "Board1", url));
    child = program.pid;
    const Outcome run = testing::finish(program, 30);
    EXPECT_EQ(testing::withoutSeconds(run.out).substr(run.out.find("Writing | ")),
              "Writing | " + report("# | 40%", 4096, url, false));
    EXPECT_EQ(run.status, 1);

    EXPECT_EQ(exclusiveFlag(board.portPath()), 0);  // the port released
}

TEST_P(Interrupts, DuringThePauseEndSilently) {
    const std::string url = image(10000);
    vboard::VirtualBoard board(vboard::Script{});
    const std::string port = board.portPath();

    testing::Child program = testing::start(args(port, "115200", "Board1", url));
    ASSERT_TRUE(testing::waitForOutput(program, "Get input file size: 10000\n", 10));
    ::kill(program.pid, GetParam());
    const Outcome run = testing::finish(program, 10);
    EXPECT_EQ(run.out, banner(port, "115200", "Board1") + fileLines(port, url, 10000));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(board.wire().empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupts, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(EndToEnd, UploadGoesOnWhenNobodyReadsTheOutputAnyMore) {
    const std::string url = image(10000);
    vboard::VirtualBoard board(vboard::Script{});

    testing::Child program = testing::start(args(board.portPath(), "115200", "Board1", url));
    ASSERT_TRUE(testing::waitForOutput(program, "Begin loading:\n", 10));
    ::close(program.outFd);  // the reader goes away
    program.outFd = -1;
    const Outcome run = testing::finish(program, 30);
    EXPECT_EQ(run.status, 0);
    ASSERT_TRUE(board.waitFinished(5));
    EXPECT_EQ(board.image(), contents(url));
}

// Failures when the port is opened: what follows the file lines.
TEST_F(EndToEnd, PortsAndSpeedsThatCannotBeUsed) {
    const std::string url = image(10000);
    vboard::VirtualBoard board(vboard::Script{});
    const std::string pty = board.portPath();
    const std::string failAfterFileLines = report(" | 0%", 0, url, false);
    const std::string failAfterWriting = writingLines(url, 10000) + failAfterFileLines;

    struct Case {
        std::vector<std::string> args;
        std::string port;  // as the console shows it
        std::string after;
    };
    const Case cases[] = {
        {{"--port", pty, "--baud", "115k", "--board", "Board1", "--url", url}, pty, failAfterFileLines},
        {{"--port", pty, "--baud", "0", "--board", "Board1", "--url", url}, pty, failAfterFileLines},
        {{"--port", pty, "--baud", "-9600", "--board", "Board1", "--url", url}, pty, failAfterFileLines},
        {{"--port", pty, "--board", "Board1", "--url", url}, pty, failAfterFileLines},
        {{"--port", "/dev/no-such-port", "--baud", "115200", "--board", "Board1", "--url", url},
         "/dev/no-such-port", failAfterFileLines},
        {{"--port", url, "--baud", "115200", "--board", "Board1", "--url", url}, url, failAfterFileLines},
        // Without a port the speed is still checked first; the first write fails.
        {{"--baud", "115200", "--board", "Board1", "--url", url}, "None", failAfterWriting},
        {{"--board", "Board1", "--url", url}, "None", failAfterFileLines},
    };
    for (const Case& c : cases) {
        const Outcome run = testing::run(c.args);
        const std::string out = testing::withoutSeconds(run.out);
        const std::string lines = fileLines(c.port, url, 10000);
        ASSERT_NE(out.find(lines), std::string::npos) << out;
        EXPECT_EQ(out.substr(out.find(lines) + lines.size()), c.after) << c.args[1] << " " << c.args[3];
        EXPECT_EQ(run.status, 1);
    }
    EXPECT_TRUE(board.wire().empty());
}

TEST_F(EndToEnd, PortHeldByAnotherProgramIsRefused) {
    const std::string url = image(10000);
    vboard::VirtualBoard board(vboard::Script{});
    const int holder = ::open(board.portPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    ASSERT_EQ(::ioctl(holder, TIOCEXCL), 0);
    board.inject("OK\r\n");  // an answer the holder has yet to read

    const Outcome run = testing::run(args(board.portPath(), "115200", "Board1", url));
    EXPECT_TRUE(testing::withoutSeconds(run.out).ends_with(fileLines(board.portPath(), url, 10000) +
                                                           report(" | 0%", 0, url, false)));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(board.wire().empty());

    // The refused run left the holder's port as it was: still exclusive, and
    // the answer still waiting.
    int exclusive = -1;
    EXPECT_EQ(::ioctl(holder, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    ASSERT_EQ(::fcntl(holder, F_SETFL, O_NONBLOCK), 0);
    char answer[8] = {};
    EXPECT_EQ(::read(holder, answer, sizeof answer), 4);
    EXPECT_STREQ(answer, "OK\r\n");
    ::close(holder);
}

TEST_F(EndToEnd, LinkedPortNameAndCustomSpeed) {
    const std::string url = image(5000);
    vboard::Script script;
    script.linkPath = (dir / "usb-Board1-if00").string();
    vboard::VirtualBoard board(script);

    const Outcome run = testing::run(args(script.linkPath, "250000", "Board1", url));
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("Open Serial port: " + script.linkPath + "\n"), std::string::npos);
    ASSERT_TRUE(board.waitFinished(5));
    EXPECT_EQ(board.image(), contents(url));
}

// The command line alone: the program ends before any upload begins.
TEST_F(EndToEnd, CommandLinesThatEndBeforeTheUpload) {
    const std::string url = image(10);
    const std::string none = banner("None", "None", "None");
    struct Case {
        std::vector<std::string> args;
        std::string out;      // exact standard output
        bool errorExpected;   // usage and error on standard error
    };
    const Case cases[] = {
        {{}, none, false},
        {{"--url", url}, none, false},
        {{"--url", (dir / "missing.bin").string(), "--board", "B"}, banner("None", "None", "B"), false},
        {{"--port", "COM5", "--baud", "9600", "--url", url}, banner("COM5", "9600", "None"), false},
        {{"--speed", "9600"}, "", true},
        {{"--port"}, "", true},
        {{"extra"}, "", true},
    };
    // No arguments at all: the usage lines on standard error, and standard
    // output and status as they always were. (The -v rerun has an argument.)
    const std::string usage = testing::run({"--help"}).out;
    const bool bare = std::getenv("BOARDFLASH_E2E_VERBOSE") == nullptr;
    for (const Case& c : cases) {
        const Outcome run = testing::run(c.args);
        const std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(run.out, c.out) << what;
        if (c.args.empty() && bare) {
            EXPECT_EQ(run.err, usage.substr(0, usage.find("\n\n") + 1));
        } else if (c.errorExpected) {
            EXPECT_TRUE(run.err.starts_with("Usage: boardflash ")) << what << run.err;
            EXPECT_NE(run.err.find("error: "), std::string::npos) << what << run.err;
        } else {
            EXPECT_EQ(run.err, "") << what;
        }
        EXPECT_EQ(run.status, 1) << what;
    }
}

}  // namespace
}  // namespace boardflash
