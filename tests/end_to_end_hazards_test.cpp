// The built program against the virtual board, with the machine around the
// run in the way: stale input on the line, a repeated answer, noise lines, closed standard streams, an image
// path that turns into a FIFO, a drain that blocks in the kernel.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "end_to_end.h"
#include "program.h"
#include "virtual_board.h"

namespace boardflash {
namespace {

TEST_F(EndToEnd, StaleAnswersOnTheLineAreDiscardedBeforeTheIdentifyFrame) {
    const std::string url = image(10000);
    vboard::VirtualBoard board(vboard::Script{});
    board.inject("OK\r\nBoa");  // left by a run that was killed, or a board that answered late

    const Outcome run = testing::run(args(board.portPath(), "115200", "Board1", url));
    EXPECT_EQ(run.status, 0) << run.out;
    ASSERT_TRUE(board.waitFinished(5));
    EXPECT_EQ(board.image(), contents(url));
}

// A board that says OK twice to the first data frame, then refuses the
// second once: the spare OK is no answer to the second frame, which goes
// again until the board takes it, so the board gets the whole image.
TEST_F(EndToEnd, AnAnswerThatCameBeforeAFrameIsNotTakenForItsAnswer) {
    const std::string url = image(10000);
    std::atomic<vboard::VirtualBoard*> boardSeen{nullptr};
    vboard::Script script;
    script.refuse = {{"data:2", 1}};
    script.onAnswer = [&boardSeen](const vboard::Exchange& exchange) {
        if (exchange.selector == "data:1") {
            boardSeen.load()->inject("OK\r\n");
        }
    };
    vboard::VirtualBoard board(script);
    boardSeen = &board;

    const Outcome run = testing::run(args(board.portPath(), "115200", "Board1", url));
    EXPECT_EQ(run.status, 0) << run.out;
    ASSERT_TRUE(board.waitFinished(5));
    EXPECT_EQ(board.image(), contents(url));
    std::vector<int> types;
    for (const vboard::Frame& frame : board.frames()) {
        types.push_back(frame.type);
    }
    EXPECT_EQ(types, (std::vector<int>{0, 1, 2, 4, 5, 5, 6, 3}));
}

// Noise lines before the echo in the same burst, and a lone LF before an
// OK, shift nothing: the upload passes at once.
TEST_F(EndToEnd, NoiseLinesBeforeTheAnswersShiftNothing) {
    const std::string url = image(10000);
    std::atomic<vboard::VirtualBoard*> boardSeen{nullptr};
    vboard::Script script;
    script.reply = {{"identify", "boot v1.2 ready\r\nBoard1\r\n"}};
    script.onFrame = [&boardSeen](const std::string& selector) {
        if (selector == "data:1") {
            boardSeen.load()->inject("\n");
        } else if (selector == "data:2") {
            boardSeen.load()->inject("flash erased\r\n");
        }
    };
    vboard::VirtualBoard board(script);
    boardSeen = &board;

    const Outcome run = testing::run(args(board.portPath(), "115200", "Board1", url));
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_LT(run.seconds, 5.0);  // no answer deadline waited out
    ASSERT_TRUE(board.waitFinished(5));
    EXPECT_EQ(board.image(), contents(url));
}

TEST_F(EndToEnd, UploadRunsWithStandardInputAndOutputClosed) {
    const std::string url = image(10000);
    vboard::VirtualBoard board(vboard::Script{});

    testing::Child program = testing::start(args(board.portPath(), "115200", "Board1", url), {0, 1});
    const Outcome run = testing::finish(program, 30);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    ASSERT_TRUE(board.waitFinished(5));
    EXPECT_EQ(board.image(), contents(url));
}

TEST_F(EndToEnd, ImageReplacedByAFifoFailsAtItsOpening) {
    const std::string url = image(10000);
    vboard::VirtualBoard board(vboard::Script{});
    const std::string port = board.portPath();

    testing::Child program = testing::start(args(port, "115200", "Board1", url));
    ASSERT_TRUE(testing::waitForOutput(program, "Get input file size: 10000\n", 10));
    fs::remove(url);
    ASSERT_EQ(::mkfifo(url.c_str(), 0600), 0);  // opening it to read would wait for a writer
    const Outcome run = testing::finish(program, 10);
    EXPECT_EQ(run.out, banner(port, "115200", "Board1") + fileLines(port, url, 10000));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(board.wire().empty());
}

TEST_F(EndToEnd, CtrlCEndsADrainBlockedInTheKernel) {
    const std::string url = image(10000);
    vboard::VirtualBoard board(vboard::Script{});

    ::setenv("LD_PRELOAD", BLOCK_DRAIN_LIB, 1);
    // A sanitized build wants its runtime first; the shim comes before it here.
    const char* asan = ::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
    testing::Child program = testing::start(args(board.portPath(), "115200", "Board1", url));
    ::unsetenv("LD_PRELOAD");
    ASSERT_TRUE(testing::waitForOutput(program, "Writing | ", 10));
    // The identify frame has gone out and its drain is stuck.
    for (int i = 0; i < 100 && board.wire().empty(); ++i) {
        ::usleep(20000);
    }
    ASSERT_FALSE(board.wire().empty());
    ::usleep(300000);
    ::kill(program.pid, SIGINT);
    // The shim's close blocks unless the queued output was discarded first,
    // as a UART's close would wait for it (up to 30 s).
    const Outcome run = testing::finish(program, 10);
    EXPECT_EQ(testing::withoutSeconds(run.out).substr(run.out.find("Writing | ")),
              "Writing | " + report(" | 0%", 0, url, false));
    EXPECT_EQ(run.status, 1);
    EXPECT_LT(run.seconds, 5.0);
}

}  // namespace
}  // namespace boardflash
