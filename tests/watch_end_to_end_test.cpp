// --watch against the built program: fixed slots on a pseudo-terminal and
// through ser2net, the board taken off the pins (its loader silent) and a new
// one put on (answering again); the command before each upload for real; the
// stop by SIGTERM with the summary.
#include <signal.h>

#include <thread>

#include "end_to_end.h"
#include "ser2net.h"
#include "virtual_board.h"

namespace boardflash {
namespace {

using namespace std::chrono_literals;

// Fixture that runs the built program in watch mode against a VirtualBoard whose presence follows
// a marker file. Deleting and recreating that file takes one board off the pins and puts another
// on.
class Watch : public EndToEnd {
protected:
    // The marker file given to each board's script; the fixture creates it before any board
    // exists.
    fs::path present;
    // Owned here, so each fixture call replaces the earlier board and reset can end one between
    // loop rounds.
    std::unique_ptr<vboard::VirtualBoard> board;

    void SetUp() override {
        EndToEnd::SetUp();
        present = dir / "present";
        std::ofstream(present).put('\n');
    }

    // Copies the marker path into the script, builds a new board in place of any earlier one, and
    // returns a reference that stays valid until the next call or reset.
    vboard::VirtualBoard& fixture(vboard::Script script = {}) {
        script.presentPath = present.string();
        board = std::make_unique<vboard::VirtualBoard>(std::move(script));
        return *board;
    }

    // Builds the shared watch command line for one port at 115200 baud with a settle of 0.1 s.
    // Extra options go at the end, so a case can add --before or a timeout.
    std::vector<std::string> watchArgs(const std::string& port, const std::string& url,
                                       const std::vector<std::string>& more = {}) {
        std::vector<std::string> args{"--watch", "--port", port, "--baud", "115200", "--board", "Board1",
                                      "--url", url, "--settle", "0.1"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // The board taken off the pins until the probes find the slot silent, then another one put on.
    void swapBoard() {
        fs::remove(present);
        // 1.5 s without the marker gives the probes time to find the slot silent, so the recreated
        // file counts as a new board rather than the same one staying.
        std::this_thread::sleep_for(1500ms);
        std::ofstream(present).put('\n');
    }
};

TEST_F(Watch, AFixedSlotFlashesEachBoardOnceThroughAPortOrServer) {
    // The remote round needs the ser2net program; without it, only the pseudo-terminal round runs.
    const bool haveSer2net = !testing::ser2netProgram().empty();
    for (const bool remote : {false, true}) {
        if (remote && !haveSer2net) {
            continue;  // ser2net is not installed (scripts/setup.sh ser2net)
        }
        SCOPED_TRACE(remote ? "through ser2net" : "on a pseudo-terminal");
        // Makes sure the marker exists at the start of each round, whatever the previous round
        // left.
        std::ofstream(present).put('\n');
        vboard::VirtualBoard& fixed = fixture();
        std::unique_ptr<testing::Ser2net> server;
        std::string port = fixed.portPath();
        if (remote) {
            // In the remote round the program reaches the same board through the server's URL
            // instead of the device path.
            server = std::make_unique<testing::Ser2net>(dir, testing::Ser2netConfig{fixed.portPath(), true, ""});
            port = server->url();
        }
        const std::string url = image(9000);
        testing::Child program = testing::start(watchArgs(port, url));
        // The first board must pass with the running count at one pass and no failure, within 20
        // s.
        ASSERT_TRUE(testing::waitForOutput(program, "passed \u2014 remove the board (passed 1, failed 0)", 20))
            << program.out;
        // The board must have received exactly the bytes of the image file.
        EXPECT_EQ(fixed.image(), contents(url));
        // The board runs its image: the probes go unanswered and it is not flashed again.
        std::this_thread::sleep_for(1500ms);
        swapBoard();
        ASSERT_TRUE(testing::waitForOutput(program, "(passed 2, failed 0)", 20)) << program.out;
        ::kill(program.pid, SIGTERM);
        // SIGTERM ends watch mode with status 0 here, and the summary counts both boards as
        // passed.
        const Outcome outcome = testing::finish(program, 20);
        EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
        EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n') > 0, true);
        EXPECT_NE(outcome.out.find("2 passed, 0 failed, 0 skipped"), std::string::npos) << outcome.out;
        // Searches for ": flashing" only after the "(passed 2" line, so any flashing that starts
        // after the second pass is caught.
        EXPECT_EQ(outcome.out.find(": flashing", outcome.out.find("(passed 2")), std::string::npos)
            << "flashed a third time:\n" << outcome.out;
        // Both are torn down before the next round builds new ones.
        server.reset();
        board.reset();
    }
}

// The board never answers the end frame, so the upload stalls after all its data is sent, and the
// SIGTERM arrives mid-upload.
TEST_F(Watch, SigtermMidUploadEndsItInterruptedAndTheSummaryIsWhole) {
    vboard::Script script;
    script.silent = {"end"};  // the upload waits for the end frame's answer
    vboard::VirtualBoard& fixed = fixture(script);
    const fs::path stream = dir / "stdout.ndjson";
    std::vector<std::string> args = watchArgs(fixed.portPath(), image(5000));
    args.insert(args.begin(), "--json");
    testing::Child program = testing::start(args);
    // Waiting for both "flashing" and 100 percent makes the signal come after every data frame and
    // before the end frame is answered.
    ASSERT_TRUE(testing::waitForOutput(program, "\"state\":\"flashing\"", 20)) << program.out;
    ASSERT_TRUE(testing::waitForOutput(program, "\"percent\":100", 20)) << program.out;
    ::kill(program.pid, SIGTERM);
    const Outcome outcome = testing::finish(program, 20);
    EXPECT_EQ(outcome.status, 1);  // the board's last attempt failed
    std::ofstream(stream, std::ios::binary) << outcome.out;
    // A Python script checks the whole JSON output in watch mode against the events schema; a
    // nonzero exit from it fails the test.
    const std::string command = "/usr/bin/python3 '" BOARDFLASH_SOURCE_DIR "/tests/json_stream_check.py' '"
                                BOARDFLASH_SOURCE_DIR "/doc/events.schema.json' watch <'" + stream.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << outcome.out;
    // The cut-off attempt ends with code "interrupted", and the summary still lists the slot,
    // counting that attempt as its one failure.
    EXPECT_NE(outcome.out.find("\"code\":\"interrupted\""), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("\"slots\":[{\"slot\":\"" + fixed.portPath() +
                               "\",\"passed\":0,\"failed\":1,\"skipped\":0}]"),
              std::string::npos)
        << outcome.out;
}

// Each case runs a --before command through the shell in the test directory. It checks the verdict
// line, the exit status after SIGTERM, and that the command's stdout stays out of the program's
// own.
TEST_F(Watch, TheCommandBeforeEachUploadRunsInTheShellWithTheSlotInItsEnvironment) {
    const struct {
        const char* name;
        std::string command;
        std::vector<std::string> more;
        std::string verdict;
        int status;
    } cases[] = {
        {"succeeds", "printf '%s %s' \"$BOARDFLASH_SLOT\" \"$BOARDFLASH_PORT\" > before.txt", {}, "passed \u2014", 0},
        {"fails", "echo relay; echo 'relay 2 does not answer' >&2; exit 3", {},
         "failed: the command before the upload: exit status 3: relay 2 does not answer \u2014 remove the board", 1},
        {"outlasts its timeout", "sleep 20", {"--before-timeout", "0.5"},
         "failed: the command before the upload: still running after 0.5 s, ended \u2014 remove the board", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vboard::VirtualBoard& fixed = fixture();
        // The cd makes the command's relative paths, such as before.txt, land in the test
        // directory.
        std::vector<std::string> more{"--before", "cd '" + dir.string() + "' && " + c.command};
        more.insert(more.end(), c.more.begin(), c.more.end());
        testing::Child program = testing::start(watchArgs(fixed.portPath(), image(3000), more));
        ASSERT_TRUE(testing::waitForOutput(program, c.verdict, 20)) << program.out;
        ::kill(program.pid, SIGTERM);
        const Outcome outcome = testing::finish(program, 20);
        EXPECT_EQ(outcome.status, c.status) << outcome.out;
        // "relay\n" is what the failing case's command echoes; finding it would mean the command's
        // stdout was passed through.
        EXPECT_EQ(outcome.out.find("relay\n"), std::string::npos) << "its standard output went to ours";
        // On success the command wrote the BOARDFLASH_SLOT and BOARDFLASH_PORT values; for a fixed
        // slot both are the port path.
        if (c.status == 0) {
            std::ifstream told(dir / "before.txt");
            const std::string text{std::istreambuf_iterator<char>(told), std::istreambuf_iterator<char>()};
            EXPECT_EQ(text, fixed.portPath() + " " + fixed.portPath());
        } else {
            // A failed or timed-out command must keep the port shut, so the board holds no image.
            EXPECT_TRUE(fixed.image().empty()) << "the board was opened";
        }
        board.reset();
    }
}

// Each argument list conflicts in one way and must fail with status 1, with nothing on stdout and
// the quoted message on the error output.
TEST_F(Watch, OptionsThatDoNotFitAreRefusedBeforeAnyPortOpens) {
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--watch", "--baud", "9600", "--board", "B", "--url", "x"}, "--watch needs its slots"},
        {{"--watch", "--slots", "*", "--port", "/dev/null", "--baud", "9600", "--board", "B", "--url", "x"},
         "--watch needs its slots"},
        {{"--watch", "--slots", "*", "--board", "B", "--url", "x"}, "--watch needs --board, --url and --baud"},
        {{"--port", "/dev/null", "--slots", "*", "--baud", "9600", "--board", "B", "--url", "x"},
         "--slots belongs to a station: give it with --watch"},
        {{"--watch", "--slots", "*", "--baud", "9600", "--board", "B", "--url", "x", "--check"},
         "--watch does not go with --check"},
        {{"--watch", "--slots", "*", "--baud", "9600", "--board", "B", "--url", "x", "--sha256", std::string(64, 'a')},
         "--watch does not go with --sha256"},
        {{"--watch", "--slots", "*", "--baud", "9600", "--board", "B", "--url", "https://127.0.0.1/fw.bin"},
         "--watch takes its image from a file"},
        {{"--watch", "--slots", "*", "--baud", "9600", "--board", "B", "--url", "/nonexistent/fw.bin"},
         "cannot read the image /nonexistent/fw.bin"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = testing::run(c.args, 10);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, "");
        // The -v rerun takes the error lines off err and keeps them whole in diagnostics.
        const std::string said = outcome.diagnostics.empty() ? outcome.err : outcome.diagnostics;
        EXPECT_NE(said.find(c.error), std::string::npos) << said;
    }
}

}  // namespace
}  // namespace boardflash
