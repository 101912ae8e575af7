// The station of --watch on scripted parts: a hot-plug source the test adds
// ports to and takes them from, boards on scripted lines, a scripted command
// before the upload. Real time, but no waits beyond a few hundred ms.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "fake_line.h"
#include "protocol/frame.h"
#include "report/failure_code.h"
#include "station/watch.h"

namespace boardflash {
namespace {

using testing::bytes;
using testing::FakeLine;

// Seconds since the steady clock's epoch as a double; this is the station's now, in the same unit
// as settle and the flap window.
double realNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Ports coming and going as the test says.
struct FakePlug {
    std::mutex mutex;
    std::condition_variable woken;
    std::vector<SlotPort> present;
    // Changes not yet taken by the station, oldest first.
    std::deque<HotplugChange> changes;

    void add(const std::string& slot, const std::string& serial = "") {
        const std::lock_guard lock(mutex);
        // A slot's device path is always "/dev/" followed by the slot name; a removal carries no
        // serial.
        changes.push_back({true, {slot, "/dev/" + slot, serial}});
        woken.notify_all();
    }
    void remove(const std::string& slot) {
        const std::lock_guard lock(mutex);
        changes.push_back({false, {slot, "/dev/" + slot, ""}});
        woken.notify_all();
    }
    // The first callable returns a copy of present. The second waits up to the timeout for queued
    // changes, then hands over all of them at once and empties the queue. It ignores the cancel it
    // is passed, so a wait ends only on a change or its timeout.
    Hotplug hotplug() {
        return Hotplug{[this] {
                           const std::lock_guard lock(mutex);
                           return present;
                       },
                       [this](std::chrono::milliseconds timeout, const Cancel&) {
                           std::unique_lock lock(mutex);
                           woken.wait_for(lock, timeout, [this] { return !changes.empty(); });
                           std::vector<HotplugChange> taken(changes.begin(), changes.end());
                           changes.clear();
                           return taken;
                       },
                       nullptr};
    }
};

// A station on scripted boards: every port opened is noted, and a board
// answers everything unless `fault` says otherwise for a frame.
struct Bench {
    FakePlug plug;
    WatchPlan plan;
    Cancel cancel = makeCancel();
    std::mutex mutex;
    std::condition_variable woken;
    std::vector<std::string> opened;     // ports, in order
    std::vector<SlotStatus> seen;        // every change
    std::vector<std::pair<SlotUpload, std::string>> ends;  // each attempt's end code ("" when it passed)
    // Called with the port and the frame's type; may throw (a vanished board).
    std::function<void(const std::string& port, std::uint8_t type)> fault;
    // Stands in for running the --before command; tests that set plan.before supply it.
    std::function<CommandOutcome(const std::string&, const CommandEnvironment&, double)> runBefore;
    // Written by the station thread when runWatch returns; it is read only after a join.
    std::optional<WatchResult> result;
    std::thread thread;

    // The image can be any existing file from the source tree. settle is 0, so no arrival is held
    // back before opening.
    Bench() {
        plan.board = "Board1";
        plan.image = BOARDFLASH_SOURCE_DIR "/LICENSE";
        plan.baud = "115200";
        plan.settle = 0;
    }

    WatchContext context() {
        WatchContext context;
        context.cancel = cancel;
        context.openHotplug = [this] { return plug.hotplug(); };
        // Each upload gets a fresh FakeLine. Opening it notes the port, then the line answers the
        // identify frame with "Board1" and every other frame with OK, calling fault first.
        context.uploadContext = [this](Sink sink, const Cancel& upload) {
            auto line = std::make_shared<FakeLine>();
            const auto open = [this, line](const Text& port, const Text&) {
                {
                    const std::lock_guard lock(mutex);
                    opened.push_back(*port);
                }
                line->respond = [this, port = *port](const Bytes& frame, std::size_t) {
                    if (fault) {
                        // Byte 4 of the frame is treated as its type. fault may throw here, so the
                        // frame goes unanswered as if the board had vanished.
                        fault(port, frame[4]);
                    }
                    return frame[4] == typeIdentify ? bytes("Board1\r\n") : bytes("OK\r\n");
                };
                return line->port();
            };
            return UploadContext{open, line->clock(), std::move(sink), upload};
        };
        context.runBefore = [this](const std::string& command, const CommandEnvironment& environment, double timeout) {
            return runBefore(command, environment, timeout);
        };
        // A fixed wall clock, so flashedAt compares equal to a constant.
        context.wallNow = [] { return std::string("2026-12-17T10:00:00.000Z"); };
        context.now = realNow;
        context.changed = [this](const SlotStatus& status) {
            const std::lock_guard lock(mutex);
            seen.push_back(status);
            woken.notify_all();
        };
        // Gives each attempt a sink that records only its End event: the failure code, or "" when
        // the attempt passed.
        context.attemptSink = [this](const SlotUpload& board) -> Sink {
            return [this, board](const Event& event) {
                if (const End* end = std::get_if<End>(&event)) {
                    const std::lock_guard lock(mutex);
                    ends.emplace_back(board, end->failure ? std::string(failureCode(*end->failure)) : "");
                }
            };
        };
        return context;
    }

    void start() {
        // The context is built on the test thread and copied into the lambda; result is written by
        // the station thread.
        thread = std::thread([this, context = context()] { result = runWatch(plan, context); });
    }
    // Waits until the slot reached the state this many times in all.
    bool reached(const std::string& slot, SlotState state, int times = 1, double seconds = 5) {
        std::unique_lock lock(mutex);
        return woken.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            return std::count_if(seen.begin(), seen.end(), [&](const SlotStatus& status) {
                       return status.slot == slot && status.state == state;
                   }) >= times;
        });
    }
    WatchResult stop() {
        requestCancel(cancel);
        thread.join();
        return *result;
    }
    // Cancels and joins a station still running, for example after a failed ASSERT, before the
    // members its callbacks use are destroyed.
    ~Bench() {
        if (thread.joinable()) {
            requestCancel(cancel);
            thread.join();
        }
    }
};

// Cases cover *, ?, sets [..] and [!..] and backslash escapes. "*" matches the empty text, and an
// empty pattern fails on "x".
TEST(GlobMatch, ShellPatternsOverSlotNames) {
    const struct {
        const char* pattern;
        const char* text;
        bool fits;
    } cases[] = {
        {"pci-0000:00:14.0-usb-0:1.*", "pci-0000:00:14.0-usb-0:1.2:1.0", true},
        {"pci-0000:00:14.0-usb-0:1.*", "pci-0000:00:14.0-usb-0:2.2:1.0", false},
        {"*usb-0:1.[1-4]:1.0", "pci-0000:00:14.0-usb-0:1.3:1.0", true},
        {"*usb-0:1.[!1-4]:1.0", "pci-0000:00:14.0-usb-0:1.3:1.0", false},
        {"*-usb-0:?.2:1.0", "pci-0000:00:14.0-usb-0:1.2:1.0", true},
        {"*-usb-0:?.2:1.0", "pci-0000:00:14.0-usb-0:11.2:1.0", false},
        {"a\\*b", "a*b", true},
        {"a\\*b", "axb", false},
        {"[", "[", true},  // an unclosed set is a character
        {"*", "", true},
        {"", "x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(globMatch(c.pattern, c.text), c.fits) << c.pattern << " ~ " << c.text;
    }
}

// Arrivals at 100, 105, 110, 115 and 120 make five; 129.5 is the sixth within 30 s of 100, so the
// slot flaps. Quiet counts from 129.5, so it still flaps at 139 but not at 139.6, and the arrival
// at 140 starts a new count.
TEST(FlapWatch, SixArrivalsWithinTheWindowFlapUntilQuiet) {
    FlapWatch watch;  // 6 within 30 s, quiet 10 s
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(watch.arrived(100 + i * 5.0));  // 100 .. 120
        watch.left(101 + i * 5.0);
    }
    EXPECT_TRUE(watch.arrived(129.5));  // the sixth within 30 s of the first
    EXPECT_TRUE(watch.flapping(139));
    EXPECT_FALSE(watch.flapping(139.6));  // quiet for 10 s
    EXPECT_FALSE(watch.arrived(140));     // counted afresh

    FlapWatch slow;
    // At 6.1 s apart, six arrivals span 30.5 s, just over the 30 s window.
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(slow.arrived(i * 6.1)) << i;  // never six within 30 s
    }
}

// hub-2.1 lies outside "hub-1.*". With skipFlashed, the serial A1 coming back is skipped, B2 is
// flashed, and a port with no serial is flashed every time.
TEST(Watch, EachBoardIsFlashedOnceAndTheSameBoardBackIsSkipped) {
    Bench bench;
    bench.plan.patterns = {"hub-1.*"};
    bench.plan.skipFlashed = true;
    bench.plug.present = {{"hub-1.1", "/dev/hub-1.1", "A1"}, {"hub-2.1", "/dev/hub-2.1", "C3"}};
    bench.start();
    ASSERT_TRUE(bench.reached("hub-1.1", SlotState::passed));  // present at the start: arrived
    bench.plug.remove("hub-1.1");
    // Waits for the slot's second empty status, the one after this removal.
    ASSERT_TRUE(bench.reached("hub-1.1", SlotState::empty, 2));
    bench.plug.add("hub-1.1", "A1");  // the same board again
    ASSERT_TRUE(bench.reached("hub-1.1", SlotState::skipped));
    bench.plug.remove("hub-1.1");
    bench.plug.add("hub-1.1", "B2");  // another board
    ASSERT_TRUE(bench.reached("hub-1.1", SlotState::passed, 2));
    bench.plug.add("hub-1.2", "");    // a board whose adapter has no serial number is never skipped
    ASSERT_TRUE(bench.reached("hub-1.2", SlotState::passed));
    const WatchResult result = bench.stop();

    // The skip opens no port, so only the three flashed arrivals appear.
    EXPECT_EQ(bench.opened, (std::vector<std::string>{"/dev/hub-1.1", "/dev/hub-1.1", "/dev/hub-1.2"}));
    ASSERT_EQ(result.slots.size(), 2u);  // hub-2.1 is outside the slots: never opened, never shown
    EXPECT_EQ(result.slots[0].passed, 2);
    EXPECT_EQ(result.slots[0].skipped, 1);
    EXPECT_EQ(result.slots[0].flashedAt, "2026-12-17T10:00:00.000Z");
    // result.passed sums both slots: two passes on hub-1.1 and one on hub-1.2.
    EXPECT_EQ(result.passed, 3);
    EXPECT_EQ(result.failed, 0);
}

// The first data frame removes s1 and throws a gone fault. Although retries is 2, that attempt
// ends as vanished without a retry, and the next arrival passes.
TEST(Watch, ABoardRemovedMidUploadEndsVanishedAndTheSlotReArms) {
    Bench bench;
    bench.plan.patterns = {"*"};
    bench.plan.retries = 2;  // no retry for a board that is gone
    std::atomic<int> vanish{1};
    bench.fault = [&bench, &vanish](const std::string&, std::uint8_t type) {
        // exchange turns the counter to 0 on the first data frame, so the board vanishes only
        // once.
        if (type >= firstDataType && vanish.exchange(0) == 1) {
            bench.plug.remove("s1");
            throw PortError("the device went away", PortFault::gone, "/dev/s1");
        }
    };
    bench.start();
    bench.plug.add("s1");
    ASSERT_TRUE(bench.reached("s1", SlotState::failed));
    ASSERT_TRUE(bench.reached("s1", SlotState::empty, 2));  // re-armed
    bench.plug.add("s1");
    ASSERT_TRUE(bench.reached("s1", SlotState::passed));
    const WatchResult result = bench.stop();

    ASSERT_EQ(bench.ends.size(), 2u);
    EXPECT_EQ(bench.ends[0].second, "vanished");
    EXPECT_EQ(bench.ends[1].second, "");
    EXPECT_EQ(result.failed, 1);
    EXPECT_EQ(result.passed, 1);
}

// The first end frame throws once. With retries at 1, a second attempt runs on the same arrival,
// with attempt number 2, and passes, so the board counts as passed.
TEST(Watch, AFailedBoardIsRetriedInPlace) {
    Bench bench;
    bench.plan.patterns = {"*"};
    bench.plan.retries = 1;
    std::atomic<int> refusals{1};
    bench.fault = [&refusals](const std::string&, std::uint8_t type) {
        if (type == typeEnd && refusals.exchange(0) == 1) {
            throw PortError("the line broke", PortFault::other, "/dev/s1");
        }
    };
    bench.start();
    bench.plug.add("s1");
    ASSERT_TRUE(bench.reached("s1", SlotState::passed));
    const WatchResult result = bench.stop();
    ASSERT_EQ(bench.ends.size(), 2u);
    EXPECT_EQ(bench.ends[1].first.attempt, 2);
    EXPECT_EQ(result.passed, 1);
    EXPECT_EQ(result.failed, 0);  // its last attempt passed
}

// Five quick add-and-remove pairs and a sixth add flap the slot before any settle completes. The
// sixth add is never removed, so after 0.5 s of quiet the board is flashed.
TEST(Watch, AFlappingSlotIsLeftAloneUntilQuiet) {
    Bench bench;
    bench.plan.patterns = {"*"};
    bench.plan.settle = 0.3;  // each arrival leaves before it settles
    bench.plan.flap.quiet = 0.5;
    bench.start();
    for (int i = 0; i < 6; ++i) {
        bench.plug.add("s1");
        if (i < 5) {
            bench.plug.remove("s1");
        }
    }
    ASSERT_TRUE(bench.reached("s1", SlotState::flapping));
    {
        const std::lock_guard lock(bench.mutex);
        EXPECT_TRUE(bench.opened.empty());
    }
    // Quiet, with the port there: the board in it is flashed.
    ASSERT_TRUE(bench.reached("s1", SlotState::passed));
    EXPECT_EQ(bench.stop().passed, 1);
}

// With maxBoards at 2, runWatch returns on its own after two passes, so a join without a cancel
// ends the thread.
TEST(Watch, MaxBoardsStopsOnceThatManyPassed) {
    Bench bench;
    bench.plan.patterns = {"*"};
    bench.plan.maxBoards = 2;
    bench.plug.present = {{"s1", "/dev/s1", ""}, {"s2", "/dev/s2", ""}, {"s3", "/dev/s3", ""}};
    bench.start();
    bench.thread.join();  // it stops on its own
    ASSERT_TRUE(bench.result);
    EXPECT_EQ(bench.result->passed, 2);
    EXPECT_EQ(bench.opened.size(), 2u);  // the third board never began
}

TEST(Watch, TheCommandBeforeTheUploadGetsTheSlotAndItsFailureKeepsThePortShut) {
    Bench bench;
    bench.plan.patterns = {"*"};
    bench.plan.before = "power-cycle";
    CommandEnvironment told;
    // The command's outcome leads the station to the reason "exit status 3: relay 2 does not
    // answer", checked at the end.
    bench.runBefore = [&told](const std::string&, const CommandEnvironment& environment, double) {
        told = environment;
        return CommandOutcome{true, 3, false, "relay 2 does not answer", {}};
    };
    bench.start();
    bench.plug.add("s1");
    ASSERT_TRUE(bench.reached("s1", SlotState::failed));
    const WatchResult result = bench.stop();
    EXPECT_TRUE(bench.opened.empty());
    // The environment holds exactly the slot name and its port path, and no port is opened after
    // the command fails.
    EXPECT_EQ(told, (CommandEnvironment{{"BOARDFLASH_SLOT", "s1"}, {"BOARDFLASH_PORT", "/dev/s1"}}));
    ASSERT_EQ(bench.ends.size(), 1u);
    EXPECT_EQ(bench.ends[0].second, "before_failed");
    ASSERT_TRUE(result.slots[0].failure);
    EXPECT_EQ(result.slots[0].failure->reason, "exit status 3: relay 2 does not answer");
}

}  // namespace
}  // namespace boardflash
