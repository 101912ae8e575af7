// The runner and both views with boards on threads of their own against
// virtual boards, and one cancellation for all: built and run under
// ThreadSanitizer too (scripts/test-threads.sh).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "report/plain_view.h"
#include "station/runner.h"
#include "report/terminal_view.h"
#include "virtual_board.h"

namespace boardflash {
namespace {

namespace fs = std::filesystem;

// Fixture that gives each test its own temporary directory and image files, one virtual board per
// image, and the station plan built from them. The vectors `boards` and `planned` stay in step, so
// entry k of one matches entry k of the other.
class StationThreads : public ::testing::Test {
protected:
    // The process id and the test name both go into the directory name, so concurrent test
    // processes and different tests never write into the same directory.
    fs::path dir = fs::temp_directory_path() /
                   ("boardflash-station-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::vector<std::unique_ptr<vboard::VirtualBoard>> boards;
    std::vector<PlannedBoard> planned;

    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }

    // Writes an image of `size` bytes, with byte i taken from i * 13 plus the board's index. Each
    // board therefore gets different bytes. It then starts a virtual board running `script` and
    // plans an upload of that image to the board's port under the name "Board1".
    void add(vboard::Script script, std::size_t size) {
        const std::string path = (dir / ("fw" + std::to_string(boards.size()) + ".bin")).string();
        std::ofstream file(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) {
            file.put(static_cast<char>(i * 13 + boards.size()));
        }
        boards.push_back(std::make_unique<vboard::VirtualBoard>(std::move(script)));
        planned.push_back({boards.back()->portPath(), "Board1", path, std::nullopt, 0});
    }

    // Every board's context is made from the same `cancel`, and the board index is ignored. One
    // `requestCancel` therefore reaches all boards. `view.finish()` runs only after `runStation`
    // has returned, so the view closes once every board has ended.
    std::vector<BoardResult> run(const View& view, const Cancel& cancel, int retries = 0) {
        const StationContext context{[cancel](std::size_t, Sink sink) { return systemContext(cancel, std::move(sink)); },
                                     cancel, retries, std::string("115200")};
        std::vector<BoardResult> results = runStation(planned, context, view.sink);
        view.finish();
        return results;
    }
};

// The views show a failure by its reason text alone.
const Describe reason = [](const Failure& failure) { return failure.reason; };

// The same four boards run through the plain view and then the terminal view. `boards` and
// `planned` are cleared on each pass because the fixture lives for the whole loop. Board 1 refuses
// data frame 2 twice and still succeeds, and board 3 disappears at data frame 1 and fails.
TEST_F(StationThreads, EveryBoardOnItsOwnThreadWithBothViews) {
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal);
        boards.clear();
        planned.clear();
        for (int i = 0; i < 4; ++i) {
            vboard::Script script;
            if (i == 1) {
                script.refuse["data:2"] = 2;
            }
            if (i == 3) {
                script.vanishAt = "data:1";
            }
            add(script, 20000);
        }
        std::ostringstream out;
        // A fixed 24 by 100 terminal keeps the terminal view's layout independent of the terminal
        // the test runs in.
        const View view = terminal ? terminalView(out, planned, reason, [] { return TerminalSize{24, 100}; }) : plainView(out, planned, reason);
        const std::vector<BoardResult> results = run(view, makeCancel());
        ASSERT_EQ(results.size(), 4u);
        for (std::size_t i = 0; i < results.size(); ++i) {
            const std::string why = results[i].failure ? results[i].failure->step + ": " + results[i].failure->reason : "";
            EXPECT_EQ(results[i].success, i != 3) << i << why;
            // No board needs a second attempt: board 1's refusals are handled within its first
            // attempt, and retries is 0.
            EXPECT_EQ(results[i].attempts, 1) << i << why;
        }
        EXPECT_NE(out.str().find(planned[0].port), std::string::npos);
    }
}

// Three boards go silent at data frame 2. A separate thread waits until all three have reached it,
// or until 6 s have passed, and then cancels once for everyone.
TEST_F(StationThreads, OneCancellationEndsEveryBoard) {
    std::atomic<int> stuck{0};
    for (int i = 0; i < 3; ++i) {
        vboard::Script script;
        script.silent.insert("data:2");
        // `onFrame` is called from the board threads, so the counter is atomic.
        script.onFrame = [&stuck](const std::string& selector) { stuck += selector == "data:2" ? 1 : 0; };
        add(script, 10000);
    }
    const Cancel cancel = makeCancel();
    std::thread canceller([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
        // The 6 s deadline keeps the test from hanging if some board never reaches frame 2.
        while (stuck < 3 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        requestCancel(cancel);
    });
    std::ostringstream out;
    const auto start = std::chrono::steady_clock::now();
    // Retries are allowed here (2), yet each result must show a single attempt.
    const std::vector<BoardResult> results = run(terminalView(out, planned, reason, [] { return TerminalSize{}; }), cancel, 2);
    canceller.join();
    // The run must end in under 6 s, so the cancellation ended the silent waits rather than
    // letting them run on.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 6.0);
    for (const BoardResult& result : results) {
        EXPECT_FALSE(result.success);
        EXPECT_TRUE(result.interrupted);
        EXPECT_EQ(result.attempts, 1);  // no retry once cancelled
        ASSERT_TRUE(result.failure);
        EXPECT_EQ(result.failure->reason, "cancelled");
    }
}

}  // namespace
}  // namespace boardflash
