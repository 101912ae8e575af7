// Slots: the place of a USB port built from sysfs as udev builds ID_PATH,
// path: names over the port list, and what changed between two lists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "opening/port_names.h"
#include "opening/slot_name.h"
#include "serial/hotplug_changes.h"
#include "serial/ports_linux.h"
#include "sysfs_tree.h"

namespace boardflash {
namespace {

namespace fs = std::filesystem;
using testing::link;
using testing::write;

// Each test builds its own fake sysfs and /dev tree under a temporary root, and SetUp and TearDown
// wipe that root.
class Slots : public ::testing::Test {
protected:
    fs::path root;
    testing::SysfsTree tree;

    void SetUp() override {
        // The process id and the test name make the root unique, so concurrent test binaries and
        // successive tests never share a tree.
        root = fs::temp_directory_path() / ("boardflash-slots-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears whatever a crashed earlier run left at this root before the tree is laid out
        // again.
        fs::remove_all(root);
        tree = {root / "sys", root / "dev"};
    }
    void TearDown() override { fs::remove_all(root); }

    // Only /proc is the real system's; sysfs, /dev and the group file all point into the test
    // root.
    SystemPaths paths() const { return SystemPaths{tree.sys, tree.dev, "/proc", root / "group"}; }

    std::string slotOf(const std::string& tty) const {
        // canonical follows the tty's device link to its real directory under devices/, whose
        // ancestors slotFromSysfs walks up to tree.sys.
        return slotFromSysfs(fs::canonical(tree.sys / "class/tty" / tty / "device"), tree.sys);
    }
};

TEST_F(Slots, BuiltFromSysfsAsUdevNamesThePlace) {
    // An adapter and a CDC ACM board on the PCI controller's bus.
    tree.usbSerialAdapter("1-1.2", "ttyUSB0", {{"idVendor", "0403"}});
    tree.acmBoard("1-4", "ttyACM0", {{"idVendor", "1209"}});
    // Behind a hub (a USB device above the adapter) and a PCI bridge: the
    // nearest of each run names the place.
    const fs::path bridge = tree.sys / "devices/pci0000:00/0000:00:1c.0";
    const fs::path controller = bridge / "0000:03:00.0";
    const fs::path hubbed = controller / "usb3/3-2/3-2.1";
    tree.onBus(bridge, "pci");
    tree.onBus(controller, "pci");
    tree.onBus(controller / "usb3", "usb", "usb_device");
    tree.onBus(controller / "usb3/3-2", "usb", "usb_device");
    tree.onBus(hubbed, "usb", "usb_device");
    tree.onBus(hubbed / "3-2.1:1.1", "usb", "usb_interface");
    tree.onBus(hubbed / "3-2.1:1.1/ttyUSB1", "usb-serial");
    tree.tty(hubbed / "3-2.1:1.1/ttyUSB1", "ttyUSB1", "usb-serial/drivers/ftdi_sio");
    // A second port on one interface, on a controller of a system on chip.
    const fs::path soc = tree.sys / "devices/platform/soc/xhci-hcd.0.auto";
    tree.onBus(tree.sys / "devices/platform/soc", "platform");
    tree.onBus(soc, "platform");
    tree.onBus(soc / "usb1", "usb", "usb_device");
    tree.onBus(soc / "usb1/1-1", "usb", "usb_device");
    tree.onBus(soc / "usb1/1-1/1-1:1.0", "usb", "usb_interface");
    for (const std::string port : {"0", "1"}) {
        const fs::path serial = soc / "usb1/1-1/1-1:1.0" / ("ttyUSB1" + port);
        tree.onBus(serial, "usb-serial");
        write(serial / "port_number", port);
        tree.tty(serial, "ttyUSB1" + port, "usb-serial/drivers/mos7840");
    }
    // A UART on the board: no USB, no slot.
    const fs::path uart = tree.sys / "devices/pnp0/00:04";
    tree.onBus(uart, "pnp");
    tree.tty(uart, "ttyS0", "pnp/drivers/serial");

    // The helpers put these boards under controller 0000:00:14.0. Device "1-1.2" drops its bus
    // number to give "0:1.2", and the interface adds ":1.0".
    EXPECT_EQ(slotOf("ttyUSB0"), "pci-0000:00:14.0-usb-0:1.2:1.0");
    EXPECT_EQ(slotOf("ttyACM0"), "pci-0000:00:14.0-usb-0:4:1.0");
    // The nearest PCI ancestor names the place, so it is the controller 0000:03:00.0 and not the
    // bridge above it. "3-2.1" becomes "0:2.1", and interface 1.1 is appended.
    EXPECT_EQ(slotOf("ttyUSB1"), "pci-0000:03:00.0-usb-0:2.1:1.1");
    EXPECT_EQ(slotOf("ttyUSB10"), "platform-xhci-hcd.0.auto-usb-0:1:1.0");
    // port_number 1 appends "-port1", while port 0 on the line above appends nothing, so both
    // ports share one interface but not one name.
    EXPECT_EQ(slotOf("ttyUSB11"), "platform-xhci-hcd.0.auto-usb-0:1:1.0-port1");
    // With no USB device above the tty, the slot is empty.
    EXPECT_EQ(slotOf("ttyS0"), "");
}

TEST_F(Slots, PathNamesChooseThePortInTheSlot) {
    tree.usbSerialAdapter("1-1", "ttyUSB0", {{"idVendor", "0403"}, {"idProduct", "6001"}, {"serial", "A1"}});
    tree.acmBoard("1-2", "ttyACM0", {{"idVendor", "1209"}, {"idProduct", "0001"}});
    for (const char* name : {"ttyUSB0", "ttyACM0"}) {
        write(tree.dev / name, "");
    }
    const std::vector<PortInfo> ports = listPorts(paths());
    // The "path:" prefix selects a port by the slot computed for it by listPorts.
    const std::string first = "path:pci-0000:00:14.0-usb-0:1:1.0";

    EXPECT_EQ(resolveSlotPort(ports, first).device, (tree.dev / "ttyUSB0").string());
    // The prefix is matched regardless of case.
    EXPECT_EQ(resolveSlotPort(ports, "PATH:pci-0000:00:14.0-usb-0:2:1.0").device, (tree.dev / "ttyACM0").string());
    // Two names of one port are one port, as for usb: identities.
    EXPECT_EQ(portKey(ports, first), portKey(ports, (tree.dev / "ttyUSB0").string()));
    EXPECT_EQ(portKey(ports, first), portKey(ports, "usb:0403:6001:A1"));

    struct Refusal {
        std::string name;
        PortFault fault;
    };
    // An empty slot after the prefix is a malformed name; a well-formed slot that no port has is
    // notFound.
    const Refusal refusals[] = {
        {"path:", PortFault::badName},
        {"path:pci-0000:00:14.0-usb-0:3:1.0", PortFault::notFound},
        {"path:pci-0000:00:14.0-usb-0:1:1.0-port1", PortFault::notFound},  // compared exactly
    };
    for (const Refusal& refusal : refusals) {
        try {
            resolveSlotPort(ports, refusal.name);
            // Reached only if no PortError was thrown.
            ADD_FAILURE() << refusal.name << " was accepted";
        } catch (const PortError& error) {
            EXPECT_EQ(error.fault, refusal.fault) << refusal.name << ": " << error.what();
        }
    }
    // The console's port is never chosen, whatever its place.
    std::vector<PortInfo> console = ports;
    console[1].console = true;
    // A console port is excluded from slot resolution even when its slot matches exactly.
    EXPECT_THROW(resolveSlotPort(console, first), PortError);
}

// serial defaults to empty, which stands for a port with no USB serial number.
SlotPort port(const std::string& slot, const std::string& device, const std::string& serial = "") {
    return SlotPort{slot, device, serial};
}

TEST(SlotChanges, LeavesFirstThenArrivalsAndAnyOtherAdapterIsANewOne) {
    // "a" is unchanged. "b" keeps its slot and device but its serial goes from S2 to S9, so it
    // counts as a different adapter. "c" disappears and "d" appears.
    const std::vector<SlotPort> before = {port("a", "/dev/ttyUSB0", "S1"), port("b", "/dev/ttyUSB1", "S2"),
                                          port("c", "/dev/ttyUSB2")};
    const std::vector<SlotPort> after = {port("a", "/dev/ttyUSB0", "S1"), port("b", "/dev/ttyUSB1", "S9"),
                                         port("d", "/dev/ttyUSB3")};
    std::vector<std::string> told;
    for (const HotplugChange& change : changesBetween(before, after)) {
        told.push_back((change.arrived ? "+" : "-") + change.port.slot + " " + change.port.usbSerial);
    }
    // All departures come first in the order of before, then all arrivals in the order of after.
    EXPECT_EQ(told, (std::vector<std::string>{"-b S2", "-c ", "+b S9", "+d "}));
    // Identical lists produce no changes.
    EXPECT_TRUE(changesBetween(after, after).empty());
}

TEST(SlotChanges, OnlyUsbPortsWithAPlaceOutsideTheConsoleAndBluetooth) {
    const auto info = [](const std::string& device, const std::string& slot, bool usb) {
        PortInfo port;
        port.device = device;
        port.slot = slot;
        port.usb = usb;
        // serialNumber becomes the SlotPort's usbSerial: "Nu1" for device u1.
        port.serialNumber = "N" + device;
        return port;
    };
    std::vector<PortInfo> ports = {info("u2", "z-slot", true), info("u1", "a-slot", true), info("s0", "", false),
                                   info("c0", "c-slot", true), info("b0", "b-slot", true), info("u3", "a-slot", true)};
    // c0 is marked as the console and b0 as Bluetooth; both are dropped, as is s0, which has
    // neither USB nor a slot.
    ports[3].console = true;
    ports[4].bluetooth = true;
    std::vector<std::string> listed;
    for (const SlotPort& port : slotPorts(ports)) {
        listed.push_back(port.slot + " " + port.device + " " + port.usbSerial);
    }
    // The result is sorted by slot. Of u1 and u3, which share a-slot, only u1 remains. u1 is both
    // earlier in the input and first by device name, so this case does not show which rule keeps
    // it.
    EXPECT_EQ(listed, (std::vector<std::string>{"a-slot u1 Nu1", "z-slot u2 Nu2"}));
}

}  // namespace
}  // namespace boardflash
