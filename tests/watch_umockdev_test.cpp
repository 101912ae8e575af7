// --watch with hot-plug slots, through mocked USB serial adapters (umockdev)
// plugged in and pulled out while the built program watches.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "program.h"
#include "umockdev/usb_slots.h"

namespace boardflash {
namespace {

using namespace std::chrono_literals;
using testing::UsbSlots;

class WatchSlots : public ::testing::Test {
protected:
    std::filesystem::path image = std::filesystem::temp_directory_path() /
                                  ("boardflash-watch-" + std::to_string(::getpid()) + ".bin");
    void SetUp() override { std::ofstream(image) << std::string(9000, 'x'); }
    void TearDown() override { std::filesystem::remove(image); }

    testing::Child watch(std::vector<std::string> more) {
        std::vector<std::string> args{"--json", "--watch", "--slots", UsbSlots::slotOf("1.*"), "--baud", "115200",
                                      "--board", "Board1", "--url", image.string(), "--settle", "0.2"};
        args.insert(args.end(), more.begin(), more.end());
        return testing::start(args);
    }
    static std::string state(const std::string& ports, const std::string& state) {
        return "\"slot\":\"" + UsbSlots::slotOf(ports) + "\",\"state\":\"" + state + "\"";
    }
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    }
    // Reads the program's output until `what` came `times` times in all.
    static bool seen(testing::Child& child, const std::string& what, int times = 1, double seconds = 15) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (count(child.out, what) < times) {
            if (std::chrono::steady_clock::now() >= end) {
                return false;
            }
            testing::waitForOutput(child, "\x01", 0.2);  // a marker that never comes: reads for 0.2 s
        }
        return true;
    }
};

TEST_F(WatchSlots, BoardsComeAndGoAndEachIsFlashedOnce) {
    UsbSlots slots;
    slots.plug("1.1", "A1");       // there at the start: arrived
    slots.plug("2", "OUTSIDE");    // outside --slots
    testing::Child program = watch({"--skip-flashed"});
    ASSERT_TRUE(seen(program, state("1.1", "passed"))) << program.out;

    slots.unplug("1.1");
    slots.plug("1.1", "A1");  // the same board again
    ASSERT_TRUE(seen(program, state("1.1", "skipped"))) << program.out;
    slots.unplug("1.1");
    slots.plug("1.1", "B2");  // a new board in the same slot
    ASSERT_TRUE(seen(program, state("1.1", "passed"), 2)) << program.out;

    // Two slots at once.
    slots.plug("1.2", "C3");
    slots.plug("1.3", "D4");
    ASSERT_TRUE(seen(program, state("1.2", "passed"))) << program.out;
    ASSERT_TRUE(seen(program, state("1.3", "passed"))) << program.out;

    ::kill(program.pid, SIGTERM);
    const testing::Outcome outcome = testing::finish(program, 15);
    EXPECT_EQ(outcome.status, 0) << outcome.out;  // no board's last attempt failed
    EXPECT_TRUE(slots.at("2").board->wire().empty()) << "a port outside the slots was opened";
    EXPECT_EQ(count(outcome.out, "\"slot\":\"" + UsbSlots::slotOf("2") + "\""), 0);
    EXPECT_NE(outcome.out.find("\"passed\":4,\"failed\":0,\"skipped\":1"), std::string::npos) << outcome.out;
}

TEST_F(WatchSlots, MaxBoardsStopsAfterThatManyPassed) {
    UsbSlots slots;
    slots.plug("1.1", "");
    slots.plug("1.2", "");
    testing::Child program = watch({"--max-boards", "2"});
    const testing::Outcome outcome = testing::finish(program, 20);  // it stops on its own
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("\"passed\":2,\"failed\":0,\"skipped\":0"), std::string::npos) << outcome.out;
}

}  // namespace
}  // namespace boardflash
