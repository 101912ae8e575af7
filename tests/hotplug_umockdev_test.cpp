// Ports coming and going, and path: names, through mocked USB serial adapters
// (umockdev): the hot-plug sources in this process, the built program as a
// child that sees the same testbed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "os/cancel.h"
#include "program.h"
#include "serial/hotplug.h"
#include "umockdev/usb_slots.h"

namespace boardflash {
namespace {

using namespace std::chrono_literals;
using testing::UsbSlots;

// The changes that come within `seconds`, until `count` have come.
std::vector<HotplugChange> changes(Hotplug& hotplug, std::size_t count, double seconds = 5) {
    std::vector<HotplugChange> seen;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (seen.size() < count && std::chrono::steady_clock::now() < end) {
        for (HotplugChange& change : hotplug.wait(500ms, Cancel{})) {
            seen.push_back(std::move(change));
        }
    }
    return seen;
}

std::string text(const std::vector<HotplugChange>& changes) {
    std::string all;
    for (const HotplugChange& change : changes) {
        all += (change.arrived ? "+ " : "- ") + change.port.slot + " " + change.port.device + " " +
               change.port.usbSerial + "\n";
    }
    return all;
}

struct Source {
    const char* name;
    Hotplug (*open)();
    bool idPath;  // the mock gives udev's ID_PATH
};

void PrintTo(const Source& source, std::ostream* out) {
    *out << source.name;
}

// libudev's monitor listens only where udev's control socket is: in a
// container without udev, a stand-in for the test's time (as root), so that
// the monitor hears the mock's events.
class HotplugSources : public ::testing::TestWithParam<Source> {
protected:
    bool madeRun = false;
    bool madeControl = false;
    void SetUp() override {
        if (GetParam().open != openHotplug || std::filesystem::exists("/run/udev/control")) {
            return;
        }
        if (::geteuid() != 0) {
            GTEST_SKIP() << "udev does not run here, and only root may stand in for it";
        }
        madeRun = std::filesystem::create_directories("/run/udev");
        std::ofstream("/run/udev/control");
        madeControl = true;
    }
    void TearDown() override {
        if (madeControl) {
            std::filesystem::remove("/run/udev/control");
        }
        if (madeRun) {
            std::filesystem::remove("/run/udev");
        }
    }
};

// An adapter already there, one that arrives, one that leaves: each told once,
// with its slot, device and serial number.
TEST_P(HotplugSources, TellArrivalsAndRemovals) {
    UsbSlots slots;
    const testing::PlugOptions options{GetParam().idPath};
    slots.plug("1", "EARLY1", {}, options);
    Hotplug hotplug = GetParam().open();
    const std::vector<SlotPort> present = hotplug.present();
    ASSERT_EQ(present.size(), 1u);
    EXPECT_EQ(present[0].slot, UsbSlots::slotOf("1"));
    EXPECT_EQ(present[0].usbSerial, "EARLY1");

    const std::string arrived = slots.plug("1.2", "A50285BI", {}, options).device;
    EXPECT_EQ(text(changes(hotplug, 1)), "+ " + UsbSlots::slotOf("1.2") + " " + arrived + " A50285BI\n");

    slots.unplug("1");
    EXPECT_EQ(text(changes(hotplug, 1)), "- " + UsbSlots::slotOf("1") + " /dev/ttyUSB0 EARLY1\n");

    // The same slot again, another adapter without a serial number.
    slots.unplug("1.2");
    const std::string again = slots.plug("1.2", "", {}, options).device;
    EXPECT_EQ(text(changes(hotplug, 2)), "- " + UsbSlots::slotOf("1.2") + " " + arrived + " A50285BI\n+ " +
                                             UsbSlots::slotOf("1.2") + " " + again + " \n");
    EXPECT_TRUE(hotplug.wait(300ms, Cancel{}).empty());
}

Hotplug polling() {
    return pollingHotplug(presentSlotPorts, 250ms);
}

INSTANTIATE_TEST_SUITE_P(, HotplugSources,
                         ::testing::Values(Source{"System", openHotplug, true}, Source{"Polling", polling, true},
                                           Source{"PollingWithoutUdevProperties", polling, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HotplugWait, EndsAtOnceOnCancellation) {
    UsbSlots slots;
    Hotplug hotplug = openHotplug();
    const Cancel cancel = makeCancel();
    requestCancel(cancel);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(hotplug.wait(10s, cancel).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The built program uploads to the port in a slot, and names the slots there
// are when none is in the one asked for.
TEST(PathNames, UploadToThePortInTheSlot) {
    UsbSlots slots;
    const std::string other = slots.plug("2", "0001").device;
    const std::string device = slots.plug("1.4", "0002").device;
    const std::filesystem::path image = std::filesystem::temp_directory_path() / "boardflash-slot-image.bin";
    std::ofstream(image) << std::string(5000, 'x');

    const std::string port = "path:" + UsbSlots::slotOf("1.4");
    const testing::Outcome upload =
        testing::run({"--port", port, "--baud", "115200", "--board", "Board1", "--url", image.string(), "-v"});
    EXPECT_EQ(upload.status, 0) << upload.out << upload.err;
    EXPECT_NE(upload.err.find("boardflash: note: " + port + " is " + device + "\n"), std::string::npos) << upload.err;
    EXPECT_EQ(slots.at("1.4").board->image().size(), 5000u);
    EXPECT_TRUE(slots.at("2").board->wire().empty());

    const testing::Outcome missing =
        testing::run({"--port", "path:" + UsbSlots::slotOf("3"), "--baud", "115200", "--board", "Board1", "--url",
                      image.string(), "-v"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no serial port is in the slot " + UsbSlots::slotOf("3") + "\n"
                               "boardflash: hint: these slots hold a serial port:\n"
                               "boardflash: hint:   path:" + UsbSlots::slotOf("2") + "  " + other + "\n"
                               "boardflash: hint:   path:" + UsbSlots::slotOf("1.4") + "  " + device + "\n"),
              std::string::npos)
        << missing.err;
    std::filesystem::remove(image);
}

}  // namespace
}  // namespace boardflash
