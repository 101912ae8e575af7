// Two uploads at once in one process, each on a thread of its own against a
// virtual board of its own: each gets its own image and its own report, and
// one cancellation ends both. Built and run under ThreadSanitizer too
// (scripts/test-threads.sh).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/cancel.h"
#include "transfer/console_report.h"
#include "transfer/download.h"
#include "virtual_board.h"

namespace boardflash {
namespace {

namespace fs = std::filesystem;

// One per thread: the thread with index i writes only runs[i], so the two uploads share no output
// and the checks can tell whose report is whose.
struct Upload {
    std::ostringstream report;
    UploadOutcome outcome;
};

class TwoUploads : public ::testing::Test {
protected:
    // A directory of its own per process and per test, from the pid and the test's name, so
    // parallel runs do not clash; SetUp creates it and TearDown removes it with the images in it.
    fs::path dir = fs::temp_directory_path() /
                   ("boardflash-two-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }

    // Byte i is (i * 7 + seed) & 0xFF: seed 1 gives 1, 8, 15, …, seed 2 gives 2, 9, 16, …, so the
    // two images differ at every byte and a board holding the other's image fails the check.
    std::string image(const std::string& name, std::size_t size, int seed) {
        const std::string path = (dir / name).string();
        std::ofstream file(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) {
            file.put(static_cast<char>((i * 7 + static_cast<std::size_t>(seed)) & 0xFF));
        }
        return path;
    }

    static std::vector<std::uint8_t> contents(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    // Both uploads at once, each with its own sink; returns when both ended.
    static void both(const vboard::VirtualBoard* boards[2], const std::string urls[2], const Cancel& cancel,
                     Upload runs[2]) {
        // Each lambda copies its own i and reads the shared boards, urls and cancel. Joining both
        // threads before returning means runs is complete when both returns.
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] {
                // The board name is "Board2" for the second upload, matching the name set on the
                // second script.
                const UploadRequest request{urls[i], boards[i]->portPath(), std::string("115200"),
                                            std::string(i == 0 ? "Board1" : "Board2")};
                runs[i].outcome = upload(request, systemContext(cancel, consoleReport(runs[i].report)));
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
};

TEST_F(TwoUploads, EachBoardGetsItsOwnImage) {
    vboard::Script first;
    vboard::Script second;
    second.name = "Board2";
    // The second board's script refuses the second data frame, so its run differs from the first
    // one's. Both must still succeed.
    second.refuse["data:2"] = 1;
    vboard::VirtualBoard board1(first);
    vboard::VirtualBoard board2(second);
    const vboard::VirtualBoard* boards[2] = {&board1, &board2};
    const std::string urls[2] = {image("one.bin", 10000, 1), image("two.bin", 9000, 2)};
    Upload runs[2];
    both(boards, urls, makeCancel(), runs);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(runs[i].outcome.success);
        EXPECT_EQ(boards[i]->image(), contents(urls[i]));
        // The closing lines must name this upload's own file, so each report holds only its own
        // upload's output.
        EXPECT_NE(runs[i].report.str().find("Close input file " + urls[i] + "\n\nLoading data done.  Thank you\n\n"),
                  std::string::npos)
            << runs[i].report.str();
    }
}

TEST_F(TwoUploads, OneCancellationEndsBoth) {
    std::atomic<int> waiting{0};
    vboard::Script first;
    vboard::Script second;
    second.name = "Board2";
    for (vboard::Script* script : {&first, &second}) {
        // Both boards stay silent on the second data frame. onFrame runs on the boards' threads,
        // possibly at the same moment, so the count is atomic.
        script->silent.insert("data:2");
        script->onFrame = [&waiting](const std::string& selector) {
            waiting += selector == "data:2" ? 1 : 0;
        };
    }
    vboard::VirtualBoard board1(first);
    vboard::VirtualBoard board2(second);
    const vboard::VirtualBoard* boards[2] = {&board1, &board2};
    const std::string urls[2] = {image("one.bin", 10000, 1), image("two.bin", 10000, 2)};
    const Cancel cancel = makeCancel();
    // Cancels once, when both boards have seen data:2 or after 6 s. The one shared Cancel must
    // stop both uploads.
    std::thread canceller([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
        while (waiting < 2 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        requestCancel(cancel);
    });
    Upload runs[2];
    const auto start = std::chrono::steady_clock::now();
    both(boards, urls, cancel, runs);
    canceller.join();
    // A count of 2 shows the cancel came while both uploads were waiting, not from the 6 s limit.
    EXPECT_EQ(waiting, 2);
    // Well before the 8 s reply deadline.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 6.0);
    for (const Upload& run : runs) {
        EXPECT_FALSE(run.outcome.success);
        EXPECT_TRUE(run.outcome.reportDue);
        ASSERT_TRUE(run.outcome.failure);
        EXPECT_EQ(run.outcome.failure->reason, "cancelled");
        // The first 4096-byte frame was written before the silent one: 4096 / 10000 is 40.96%,
        // shown as 40%.
        EXPECT_NE(run.report.str().find("# | 40% "), std::string::npos) << run.report.str();
        EXPECT_NE(run.report.str().find("\n\nWrote 4096 bytes to flash!\n\n"), std::string::npos) << run.report.str();
        EXPECT_TRUE(run.report.str().ends_with("Loading data fail.\n\n")) << run.report.str();
    }
}

}  // namespace
}  // namespace boardflash
