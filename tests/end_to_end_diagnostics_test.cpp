// What -v, --trace and --list-ports print, from the built program against the
// virtual board: the cause of each kind of failure and its hints on standard
// error, while standard output stays the report it always was.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "end_to_end.h"
#include "program.h"
#include "virtual_board.h"

// The test's own environment, passed to posix_spawn so that the flock and sleep helpers inherit
// it.
extern char** environ;

namespace boardflash {
namespace {

// The same arguments as EndToEnd::args with -v first, so index 2 holds the port.
std::vector<std::string> verbose(const std::string& port, const std::string& baud, const std::string& board,
                                 const std::string& url) {
    return {"-v", "--port", port, "--baud", baud, "--board", board, "--url", url};
}

// Splits on '\n' and drops the newlines; a trailing newline adds no empty line, and empty text
// gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The hint lines that list ports, without their prefix: the --list-ports lines.
std::vector<std::string> listedInHints(const std::string& err) {
    std::vector<std::string> ports;
    for (const std::string& line : linesOf(err)) {
        if (line.starts_with("boardflash: hint:   ")) {
            ports.push_back(line.substr(20));
        }
    }
    return ports;
}

// A board that does not give the answer awaited costs the 8 s deadline; each
// case runs on its own so that they overlap.
struct Unanswered {
    const char* testName;
    std::string boardName;
    // Selectors of frames the virtual board leaves unanswered, such as "data:3".
    std::set<std::string> silent;
    // Selector to the exact bytes the board sends back in place of its usual answer.
    std::map<std::string, std::string> reply;
    std::string error;  // the error line after "boardflash: error: "
    std::string hint;   // how the hint line begins after "boardflash: hint: "
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const Unanswered& c, std::ostream* os) {
    *os << c.testName;
}

class Unanswering : public EndToEnd, public ::testing::WithParamInterface<Unanswered> {};

TEST_P(Unanswering, SaysWhichFrameWhatCameAndWhatToCheck) {
    const Unanswered& c = GetParam();
    // 10000 bytes make three data frames: bytes 0 to 4095 (type 4), 4096 to 8191 (type 5) and 8192
    // to 9999 (type 6), as the expected errors spell out.
    const std::string url = image(10000);
    vboard::Script script;
    script.name = c.boardName;
    script.silent = c.silent;
    script.reply = c.reply;
    vboard::VirtualBoard board(script);

    const Outcome run = testing::run(verbose(board.portPath(), "115200", "Board1", url));
    EXPECT_EQ(run.status, 1);
    // Standard output still ends with the usual fail line; the diagnostics go to standard error
    // only.
    EXPECT_TRUE(run.out.ends_with("Loading data fail.\n\n")) << run.out;
    const std::vector<std::string> lines = linesOf(run.err);
    // Exactly one error line and one hint line; only the start of the hint is fixed by the case.
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines[0], "boardflash: error: " + c.error);
    EXPECT_TRUE(lines[1].starts_with("boardflash: hint: " + c.hint)) << lines[1];
}

// The noise reply is built with an explicit length of 5 because it contains a NUL byte; the
// expected error shows non-printable bytes escaped as \xNN. The last argument names each generated
// test after testName.
INSTANTIATE_TEST_SUITE_P(
    Diagnostics, Unanswering,
    ::testing::Values(
        Unanswered{"WrongEcho", "Rig-Board1", {}, {},
                   "the identify frame: another board answered, \"Rig-Board1\\r\\n\"; expected \"Board1\\r\\n\"",
                   "the board calls itself \"Rig-Board1\": give --board exactly as the board spells it"},
        Unanswered{"LoaderRefusesTheIdentifyFrame", "Board1", {}, {{"identify", "NO\r\n"}},
                   "the identify frame: the board's loader refused it, \"NO\\r\\n\"; expected "
                   "\"Board1\\r\\n\"",
                   "the loader is there but refused the identify frame"},
        Unanswered{"SilentDataFrame", "Board1", {"data:3"}, {},
                   "data frame 3 of 3 (type 6, image bytes 8192 to 9999): no OK or NO reply from the board within 8 "
                   "s; nothing came",
                   "no reply: check that the board is still connected and in its loader"},
        Unanswered{"UnrecognisedReply", "Board1", {}, {{"size", "ok\r\n"}},
                   "the size frame: no OK or NO reply from the board within 8 s; received \"ok\\r\\n\"",
                   "the board answered something other than OK or NO"},
        Unanswered{"NoiseOnADataFrame", "Board1", {}, {{"data:2", std::string("\x00\xFFOK\r", 5)}},
                   "data frame 2 of 3 (type 5, image bytes 4096 to 8191): no OK or NO reply from the board within 8 "
                   "s; received \"\\x00\\xFFOK\\r\"",
                   "the board answered something other than OK or NO"}),
    [](const auto& info) { return std::string(info.param.testName); });

// Failures before the exchange: at once, each with its cause and hints.
TEST_F(EndToEnd, FailuresBeforeTheExchangeNameTheirCause) {
    const std::string url = image(1000);
    // A board that should never be written to: the final check is that its wire stays empty.
    vboard::VirtualBoard board(vboard::Script{});
    const std::string pty = board.portPath();
    // The machine's own ports, needed to predict the hint for a missing port.
    const Outcome list = testing::run({"--list-ports"});
    // The ports a board can be on: the console is not one of them.
    std::vector<std::string> boardPorts;
    for (const std::string& line : linesOf(list.out)) {
        // Lines for the kernel console and the "none found" line are dropped, leaving the ports
        // the hint should list.
        if (line != "No serial ports found." && line.find("  [console]") == std::string::npos) {
            boardPorts.push_back(line);
        }
    }
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;  // the first lines of standard error
    };
    // A bad speed, a missing --board, a missing image, an image that is not a regular file, and a
    // port that does not exist; the last case's hint depends on whether this machine has any
    // serial ports.
    const Case cases[] = {
        {verbose(pty, "115k", "Board1", url),
         {"boardflash: error: opening the port: speed is not a decimal number: 115k",
          "boardflash: hint: give --baud as a whole number of baud, such as 115200"}},
        {{"-v", "--port", pty, "--baud", "115200", "--url", url},
         {"boardflash: error: no board name given (--board)"}},
        {verbose(pty, "115200", "Board1", (dir / "missing.bin").string()),
         {"boardflash: error: cannot read the size of " + (dir / "missing.bin").string() +
          ": No such file or directory"}},
        {verbose(pty, "115200", "Board1", "/dev/zero"),
         {"boardflash: error: cannot read the size of /dev/zero: not a regular file"}},
        {verbose("/dev/no-such-port", "115200", "Board1", url),
         {"boardflash: error: opening the port: cannot open /dev/no-such-port: No such file or directory",
          boardPorts.empty() ? "boardflash: hint: no serial ports are present: is the board plugged in? (dmesg "
                               "shows what the kernel saw)"
                             : "boardflash: hint: these serial ports are present:"}},
    };
    for (const Case& c : cases) {
        const Outcome run = testing::run(c.args);
        const std::vector<std::string> lines = linesOf(run.err);
        ASSERT_GE(lines.size(), c.lines.size()) << run.err;
        // Only the first lines are fixed; the missing-port case may add one listing line per port.
        EXPECT_EQ(std::vector(lines.begin(), lines.begin() + static_cast<long>(c.lines.size())), c.lines);
        EXPECT_EQ(run.status, 1);
        // args[2] is the --port value after -v, so this picks out the missing-port case.
        if (c.args[2] == "/dev/no-such-port") {
            // The ports present, as --list-ports shows them.
            EXPECT_EQ(listedInHints(run.err), boardPorts);
        } else {
            // Every other case prints exactly the listed lines and nothing more.
            EXPECT_EQ(lines.size(), c.lines.size()) << run.err;
        }
    }
    EXPECT_TRUE(board.wire().empty());
}

TEST_F(EndToEnd, ListPortsPrintsThePortsOfThisMachineWithoutTheBanner) {
    const Outcome run = testing::run({"--list-ports"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    ASSERT_FALSE(run.out.empty());
    for (const std::string& line : linesOf(run.out)) {
        // Each line names a device, unless the whole output is the single "No serial ports found."
        // line.
        EXPECT_TRUE(line.starts_with("/dev/") || run.out == "No serial ports found.\n") << line;
    }
    // The ttys of the kernel's console are marked, and only they.
    std::set<std::string> consoles;
    // The file holds the console's tty names separated by whitespace; each one becomes a /dev
    // path.
    std::ifstream active("/sys/class/tty/console/active");
    for (std::string name; active >> name;) {
        consoles.insert("/dev/" + name);
    }
    for (const std::string& line : linesOf(run.out)) {
        // The port path is the text before the first space; the console marker must appear exactly
        // when that path is a console.
        EXPECT_EQ(line.find("  [console]") != std::string::npos, consoles.count(line.substr(0, line.find(' '))) == 1)
            << line;
    }
    // Pseudo-terminals and virtual consoles are no serial ports.
    EXPECT_EQ(run.out.find("/dev/pts/"), std::string::npos);
    EXPECT_EQ(run.out.find("/dev/tty0"), std::string::npos);

    // For an ordinary user, the ports it may not open are marked.
    if (::geteuid() != 0) {
        return;
    }
    // Lets nobody enter the scratch folder and run the copy of the program placed there.
    fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    const fs::path program = dir / "boardflash";
    fs::copy_file(BOARDFLASH_BIN, program);
    // setpriv runs the copy as nobody and nogroup with no supplementary groups.
    testing::Child child = testing::start({"--list-ports"}, {},
                                          {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"},
                                          program.string());
    const Outcome asNobody = testing::finish(child, 30);
    EXPECT_EQ(asNobody.status, 0);
    const std::vector<std::string> lines = linesOf(asNobody.out);
    // Marking a port adds text to its line but drops no port, so nobody sees as many lines as root
    // did.
    ASSERT_EQ(lines.size(), linesOf(run.out).size()) << asNobody.out;
    for (const std::string& line : lines) {
        if (line == "No serial ports found.") {
            continue;
        }
        struct stat port {};
        ASSERT_EQ(::stat(line.substr(0, line.find(' ')).c_str(), &port), 0) << line;
        // Nobody may open a port whose "others" bits grant read and write (0006), or whose group
        // is 65534 and grants read and write to that group (0060); for example, 0660 under group
        // dialout gives false, so the marker is expected.
        const bool othersMay = (port.st_mode & 0006) == 0006 || (port.st_gid == 65534 && (port.st_mode & 0060) == 0060);
        EXPECT_EQ(line.find("  [no access for this user]") != std::string::npos, !othersMay) << line;
    }
}

// A port another program holds: its PID and name. One that another program has
// open without a lock cannot be refused: the upload goes on with a warning.
TEST_F(EndToEnd, ProgramsHoldingThePortAreNamed) {
    const std::string url = image(1000);
    vboard::VirtualBoard board(vboard::Script{});
    const std::string port = board.portPath();

    pid_t locker = -1;
    // flock takes an exclusive lock on the port and then runs sleep, which keeps the locked
    // descriptor open, so two processes hold the port.
    std::vector<std::string> lockArgs{"/usr/bin/flock", "--exclusive", "--nonblock", port, "/bin/sleep", "60"};
    std::vector<char*> argv;
    for (std::string& arg : lockArgs) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&locker, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    // flock holds the port, then its sleep does too.
    std::string sleeper;
    // Polls for up to 2 s (200 x 10 ms); the children file lists the child PIDs separated by
    // spaces and stays empty until sleep has been forked.
    for (int i = 0; i < 200 && sleeper.empty(); ++i) {
        ::usleep(10000);
        std::ifstream children("/proc/" + std::to_string(locker) + "/task/" + std::to_string(locker) + "/children");
        std::getline(children, sleeper);
    }
    ASSERT_FALSE(sleeper.empty());
    const std::string sleeperPid = sleeper.substr(0, sleeper.find(' '));

    const Outcome busy = testing::run(verbose(port, "115200", "Board1", url));
    ::kill(locker, SIGKILL);
    ::kill(std::stoi(sleeperPid), SIGKILL);
    ::waitpid(locker, nullptr, 0);
    EXPECT_EQ(busy.status, 1);
    // Both holders are named with their PID and command, the locker first.
    EXPECT_EQ(linesOf(busy.err),
              (std::vector<std::string>{
                  "boardflash: error: opening the port: " + port + " is in use by another program",
                  "boardflash: hint: " + port + " is held by PID " + std::to_string(locker) +
                      " (flock): close that program and try again",
                  "boardflash: hint: " + port + " is held by PID " + sleeperPid + " (sleep): close that program and "
                                                                                  "try again",
              }));

    // A program that has the port open, as a terminal left open would.
    pid_t reader = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // sleep gets the port as its standard input with no lock, the way a terminal left open holds
    // it; the program cannot refuse such a port.
    posix_spawn_file_actions_addopen(&actions, 0, port.c_str(), O_RDONLY | O_NOCTTY, 0);
    std::vector<std::string> sleepArgs{"/bin/sleep", "60"};
    char* sleepArgv[] = {sleepArgs[0].data(), sleepArgs[1].data(), nullptr};
    ASSERT_EQ(::posix_spawn(&reader, sleepArgv[0], &actions, nullptr, sleepArgv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    const Outcome shared = testing::run(verbose(port, "115200", "Board1", url));
    ::kill(reader, SIGKILL);
    ::waitpid(reader, nullptr, 0);
    // The upload still succeeds, with exactly a warning and the done summary on standard error.
    EXPECT_EQ(shared.status, 0) << shared.out;
    const std::vector<std::string> lines = linesOf(shared.err);
    ASSERT_EQ(lines.size(), 2u) << shared.err;
    EXPECT_EQ(lines[0], "boardflash: warning: " + port + " is also open in PID " + std::to_string(reader) +
                            " (sleep), which holds no lock: it may take the board's replies");
    // Only the start of the summary is fixed; the text after the frame counts is not compared.
    EXPECT_TRUE(lines[1].starts_with("boardflash: done: 1000 bytes in 1 data frame, 0 frames resent, ")) << lines[1];
}

// Run as an ordinary user against a port of group dialout, mode 0660.
TEST_F(EndToEnd, PortWithoutPermissionShowsItsGroupAndTheFix) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to hand the port to group dialout and to run as nobody";
    }
    const std::string url = image(1000);
    fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    // The build folder may be closed to other users (a clone under /root).
    const fs::path program = dir / "boardflash";
    fs::copy_file(BOARDFLASH_BIN, program);
    vboard::VirtualBoard board(vboard::Script{});
    const std::string port = board.portPath();
    // Owner root and group 20, which the expected hint names dialout; mode 0660 leaves nobody
    // without access.
    ASSERT_EQ(::chown(port.c_str(), 0, 20), 0);
    ASSERT_EQ(::chmod(port.c_str(), 0660), 0);

    testing::Child child = testing::start(verbose(port, "115200", "Board1", url), {},
                                          {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"},
                                          program.string());
    const Outcome run = testing::finish(child, 30);
    EXPECT_EQ(run.status, 1);
    // The hint shows the port's mode string and group, and then the command that adds the user to
    // it.
    EXPECT_EQ(linesOf(run.err),
              (std::vector<std::string>{
                  "boardflash: error: opening the port: cannot open " + port + ": Permission denied",
                  "boardflash: hint: " + port + " (crw-rw----, group dialout): add nobody to the group with: sudo "
                                                "usermod -aG dialout nobody",
                  "boardflash: hint: then log out and in again: a new group takes effect with the next login",
              }));
    EXPECT_TRUE(board.wire().empty());
}

// A run killed while it had the port leaves the exclusive flag on a line
// whose other side stays open: a later run of an ordinary user is refused,
// and told what frees the port rather than blamed on another user.
TEST_F(EndToEnd, APortLeftExclusiveByAKilledRunSaysWhatFreesIt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as nobody";
    }
    const std::string url = image(1000);
    fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    const fs::path program = dir / "boardflash";
    fs::copy_file(BOARDFLASH_BIN, program);
    vboard::VirtualBoard board(vboard::Script{});
    const std::string port = board.portPath();
    // Mode 0666 rules out permission, so only the exclusive flag can refuse the run.
    ASSERT_EQ(::chmod(port.c_str(), 0666), 0);
    // The exclusive flag set through this descriptor outlives the close, because the board keeps
    // the pty's other side open; root ignores the flag, which is why the run goes as nobody.
    const int killed = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);  // as the killed run had it
    ASSERT_GE(killed, 0);
    ASSERT_EQ(::ioctl(killed, TIOCEXCL), 0);
    ::close(killed);

    testing::Child child = testing::start(verbose(port, "115200", "Board1", url), {},
                                          {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"},
                                          program.string());
    const Outcome run = testing::finish(child, 30);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(linesOf(run.err),
              (std::vector<std::string>{
                  "boardflash: error: opening the port: cannot open " + port + ": Device or resource busy",
                  "boardflash: hint: no process this user can see has " + port +
                      " open: an earlier run was probably killed while it held the port, and its exclusive flag "
                      "stayed; re-plugging the adapter (or restarting the bridge or virtual board on its other side) "
                      "frees it",
                  "boardflash: hint: if another user's program holds it, fuser -v " + port + " run as root names it",
              }));
    EXPECT_TRUE(board.wire().empty());
}

TEST_F(EndToEnd, CtrlCNamesTheFrameItInterrupted) {
    const std::string url = image(10000);
    std::atomic<pid_t> child{-1};
    vboard::Script script;
    // Refused 2^30 times, so only the signal can end the upload.
    script.refuse = {{"data:2", 1 << 30}};
    std::atomic<bool> pressed{false};
    // child and pressed are atomics because the board's callback reads them while the test body
    // writes child. pressed makes the signal go once, even though the refused frame keeps coming
    // back.
    script.onFrame = [&child, &pressed](const std::string& selector) {
        if (selector == "data:2" && child.load() > 0 && !pressed.exchange(true)) {
            ::kill(child.load(), SIGINT);
        }
    };
    vboard::VirtualBoard board(script);

    testing::Child program = testing::start(verbose(board.portPath(), "115200", "Board1", url));
    // Until the PID is stored the callback sends nothing; pressed is still false then, so a later
    // resend of data:2 triggers the signal.
    child = program.pid;
    const Outcome run = testing::finish(program, 30);
    EXPECT_EQ(run.status, 1);
    const std::vector<std::string> lines = linesOf(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    // The refusal count is optional because the signal may arrive before or after the board has
    // refused the frame; "times?" covers both 1 time and many times.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("boardflash: error: data frame 2 of 3 \\(type 5, image bytes "
                                                      "4096 to 8191\\): interrupted by Ctrl-C(; the board refused the "
                                                      "frame \\d+ times? before)?")))
        << lines[0];
}

TEST_F(EndToEnd, TraceShowsEveryFrameAndRead) {
    const std::string url = image(100);
    vboard::Script script;
    // Refused once, so the single data frame is sent twice.
    script.refuse = {{"data:1", 1}};
    vboard::VirtualBoard board(script);

    const Outcome run = testing::run({"--trace", "--port", board.portPath(), "--baud", "115200", "--board", "Board1",
                                      "--url", url});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Loading data done.  Thank you\n"), std::string::npos);
    std::vector<std::string> lines;
    for (const std::string& line : linesOf(run.err)) {
        // Replaces the timestamp prefix with "T ", so the lines can be compared exactly.
        lines.push_back(std::regex_replace(line, std::regex("^boardflash: trace: \\d+\\.\\d ms: "), "T "));
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("boardflash: done: 100 bytes in 1 data frame, 1 frame resent, ")) << lines.back();
    lines.pop_back();
    // The data frame's check byte is its type (4) XORed with every image byte. Each frame is six
    // bytes longer than its payload: 100 image bytes give 106, and "Board" gives 11.
    std::uint8_t check = 4;  // the data frame's type, then every image byte
    for (const std::uint8_t byte : contents(url)) {
        check ^= byte;
    }
    char data[3];
    // Two uppercase hex digits and a NUL fill the 3-byte buffer.
    std::snprintf(data, sizeof data, "%02X", check);
    // The order is identify, size, begin, then the data frame refused with NO and sent again, then
    // end; the identify frame is answered with the board's name.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "T sent 55 AA 00 05 00 ... (11 bytes, check 5A)",
                         "T read \"Board1\\r\\n\"",
                         "T sent 55 AA 00 04 01 ... (10 bytes, check 65)",
                         "T read \"OK\\r\\n\"",
                         "T sent 55 AA 00 06 02 ... (12 bytes, check 5F)",
                         "T read \"OK\\r\\n\"",
                         "T sent 55 AA 00 64 04 ... (106 bytes, check " + std::string(data) + ")",
                         "T read \"NO\\r\\n\"",
                         "T sent 55 AA 00 64 04 ... (106 bytes, check " + std::string(data) + ")",
                         "T read \"OK\\r\\n\"",
                         "T sent 55 AA 00 04 03 ... (10 bytes, check 42)",
                         "T read \"OK\\r\\n\"",
                     }));
}

}  // namespace
}  // namespace boardflash
