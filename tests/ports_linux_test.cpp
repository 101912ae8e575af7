// Port listing, holders and hints on a small sysfs and /dev tree made here,
// shaped as the kernel lays it out (symlinks included); holders are real
// processes found through the real /proc.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "serial/ports_linux.h"
#include "serial/serial_latency.h"
#include "serial/usb_identity.h"
#include "sysfs_tree.h"

// Passed to posix_spawn so that each holder process runs with this test's environment.
extern char** environ;

namespace boardflash {
namespace {

namespace fs = std::filesystem;
using testing::link;
using testing::write;

// A process that has `file` open as its standard input until it is killed.
struct Holder {
    pid_t pid = -1;
    // The spawn file actions open `file` as descriptor 0 in the child, so it shows among that
    // process's open files under the real /proc, which is where holders are looked for; "60" keeps
    // a sleep-like program alive longer than any test, and the destructor ends it sooner.
    Holder(const fs::path& program, const fs::path& file) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, file.c_str(), O_RDONLY, 0);
        std::string path = program.string();
        std::string seconds = "60";
        char* argv[] = {path.data(), seconds.data(), nullptr};
        EXPECT_EQ(::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    // Killing and then reaping ends the child and closes its descriptors before the fixture's tree
    // is removed, and leaves no zombie behind.
    ~Holder() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

class LinuxPorts : public ::testing::Test {
protected:
    fs::path root;
    SystemPaths paths;

    void SetUp() override {
        // The pid and the test name keep concurrent runs and separate tests on trees of their own;
        // remove_all clears any leftover tree of the same name first.
        root = fs::temp_directory_path() / ("boardflash-ports-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        // Only sys, dev and the group file are fake: proc is the real /proc, so holders must be
        // real processes.
        paths = SystemPaths{root / "sys", root / "dev", "/proc", root / "group"};
        const fs::path sys = paths.sys;
        const fs::path usb = sys / "devices/pci0000:00/0000:00:14.0/usb1";
        // An FTDI adapter: USB device, interface, usb-serial port, tty.
        usbDevice(usb / "1-1", {{"idVendor", "0403"}, {"idProduct", "6001"}, {"serial", "A50285BI"},
                                {"manufacturer", "FTDI"}, {"product", "FT232R USB UART"}});
        // latency_timer sits in the usb-serial port directory, the same directory tty() below
        // links to as the tty's device, which is where latencyTimer reads 16 from.
        write(usb / "1-1/1-1:1.0/ttyUSB0/latency_timer", "16");
        tty(usb / "1-1/1-1:1.0/ttyUSB0", "ttyUSB0", "usb-serial/drivers/ftdi_sio");
        // A CDC ACM board: the tty hangs off the interface.
        usbDevice(usb / "1-2", {{"idVendor", "1209"}, {"idProduct", "0001"}, {"product", "Board1 loader"}});
        // For CDC ACM the tty's device is the USB interface 1-2:1.0 itself; there is no usb-serial
        // port directory between them.
        tty(usb / "1-2/1-2:1.0", "ttyACM0", "usb/drivers/cdc_acm");
        // A real UART behind the generic serial-base port device of newer kernels.
        const fs::path pnp = sys / "devices/pnp0/00:04";
        // The tty's device link points at the serial-base port device 00:04:0.0, whose driver is
        // "port"; the listing still says "driver serial", taken from the pnp device 00:04 above
        // it.
        fs::create_directories(sys / "bus/pnp/drivers/serial");
        fs::create_directories(sys / "bus/serial-base/drivers/port");
        link(pnp / "driver", sys / "bus/pnp/drivers/serial");
        link(pnp / "00:04:0/00:04:0.0/driver", sys / "bus/serial-base/drivers/port");
        link(pnp / "00:04:0/00:04:0.0/subsystem", sys / "bus/serial-base");
        // A nonzero type marks a UART that is present; ttyS3 below has type 0 and is missing from
        // every listing.
        write(pnp / "00:04:0/00:04:0.0/tty/ttyS0/type", "4");
        link(pnp / "00:04:0/00:04:0.0/tty/ttyS0/device", pnp / "00:04:0/00:04:0.0");
        link(sys / "class/tty/ttyS0", pnp / "00:04:0/00:04:0.0/tty/ttyS0");
        // A legacy port number with no UART, and a virtual console.
        const fs::path legacy = sys / "devices/platform/serial8250/serial8250:0/serial8250:0.3";
        write(legacy / "tty/ttyS3/type", "0");
        link(legacy / "tty/ttyS3/device", legacy);
        link(sys / "class/tty/ttyS3", legacy / "tty/ttyS3");
        // tty0 has a dev attribute but no device link, and it never appears among the listed
        // ports.
        write(sys / "devices/virtual/tty/tty0/dev", "4:0");
        link(sys / "class/tty/tty0", sys / "devices/virtual/tty/tty0");
        // The kernel's console, on the virtual console and the UART.
        write(sys / "devices/virtual/tty/console/active", "tty0 ttyS0");
        link(sys / "class/tty/console", sys / "devices/virtual/tty/console");

        // Each node is an empty regular file, so the Holder can open it read-only, and the listing
        // reports paths under this fake /dev.
        for (const char* name : {"ttyUSB0", "ttyACM0", "ttyS0", "ttyS3", "tty0"}) {
            write(paths.dev / name, "");
        }
        // The by-id link appears at the end of ttyUSB0's description, and latencyTimer resolves it
        // to ttyUSB0.
        link(paths.dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", paths.dev / "ttyUSB0");
        // alice is a member of dialout (gid 20), and carol is in no group; the permission cases
        // depend on both.
        write(paths.groups, "root:x:0:\ndialout:x:20:alice,bob\nplugdev:x:46:");
    }
    void TearDown() override { fs::remove_all(root); }

    // Builds the full device path exactly as listPorts reports it, e.g. root/dev/ttyACM0.
    std::string dev(const std::string& name) const { return (paths.dev / name).string(); }

    static void usbDevice(const fs::path& device, const std::vector<std::pair<std::string, std::string>>& attributes) {
        for (const auto& [name, value] : attributes) {
            write(device / name, value);
        }
    }

    // A tty below `device`, whose driver is sys/bus/DRIVER, listed in class/tty.
    void tty(const fs::path& device, const std::string& name, const std::string& driver) const {
        // The driver directory is created first so that the driver link below resolves to an
        // existing target.
        fs::create_directories(paths.sys / "bus" / driver);
        // The description shows the last component of this link's target: "usb/drivers/cdc_acm"
        // becomes "driver cdc_acm".
        link(device / "driver", paths.sys / "bus" / driver);
        link(device / "tty" / name / "device", device);
        link(paths.sys / "class/tty" / name, device / "tty" / name);
    }
};

// The ports come out ordered by path (ttyACM0, ttyS0, ttyUSB0); the USB identity adds a serial
// only when the device has one, so ACM gives "usb:1209:0001".
TEST_F(LinuxPorts, ListsPortsWithHardwareAndWhatSysfsKnowsOfThem) {
    std::vector<std::string> lines;
    for (const PortInfo& port : listPorts(paths)) {
        lines.push_back(describePort(port));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         dev("ttyACM0") + "  usb:1209:0001  Board1 loader, USB 1209:0001, driver cdc_acm",
                         dev("ttyS0") + "  driver serial  [console]",
                         dev("ttyUSB0") + "  usb:0403:6001:A50285BI  FTDI, FT232R USB UART, USB 0403:6001, serial "
                                          "A50285BI, driver ftdi_sio, " +
                             dev("serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"),
                     }));

    // With class/tty empty, no port is listed even though the /dev files remain; the not-found
    // hint then opens with the 29-character text "no serial ports are present: ".
    fs::remove_all(paths.sys / "class/tty");
    fs::create_directories(paths.sys / "class/tty");
    EXPECT_TRUE(listPorts(paths).empty());
    EXPECT_EQ(portHints(PortFault::notFound, dev("ttyUSB9"), paths, ::getpid())[0].text.substr(0, 29),
              "no serial ports are present: ");
}

TEST_F(LinuxPorts, ProcessesHoldingAPortAreNamedInTheListAndTheHints) {
    const Holder sleeper("/bin/sleep", dev("ttyACM0"));
    std::vector<PortInfo> ports = listPorts(paths);
    // The three ports are in path order, so ports[0] is ttyACM0 and ports[1] is ttyS0.
    ASSERT_EQ(ports.size(), 3u);
    ASSERT_EQ(ports[0].holders.size(), 1u);
    EXPECT_EQ(ports[0].holders[0].pid, sleeper.pid);
    EXPECT_EQ(ports[0].holders[0].program, "sleep");
    EXPECT_TRUE(describePort(ports[0]).ends_with("  [in use by PID " + std::to_string(sleeper.pid) + " (sleep)]"));
    EXPECT_TRUE(ports[1].holders.empty());

    // The one asking is not counted.
    EXPECT_TRUE(holdersOf(dev("ttyACM0"), paths.proc, sleeper.pid).empty());

    // The test's own pid is excluded, so the sleeper counts, and it is the only process named in
    // the single hint.
    const std::vector<Note> hints = portHints(PortFault::inUse, dev("ttyACM0"), paths, ::getpid());
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_EQ(hints[0].text, dev("ttyACM0") + " is held by PID " + std::to_string(sleeper.pid) +
                                 " (sleep): close that program and try again");

    // Opened ports warn about holders that took no lock.
    const std::vector<Note> notes = openedPortNotes(dev("ttyACM0"), paths, ::getpid());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].kind, "warning");
}

// Exclusive, yet held by no process this user can see: most often the flag
// a killed run left on a line whose other side stays open.
TEST_F(LinuxPorts, AnExclusivePortThatNoProcessHoldsPointsToAKilledRun) {
    // No Holder runs in this test, so nobody holds ttyACM0; the two hints then cover a flag left
    // by a killed run and another user's process.
    const std::vector<Note> hints = portHints(PortFault::inUse, dev("ttyACM0"), paths, ::getpid());
    ASSERT_EQ(hints.size(), 2u);
    EXPECT_EQ(hints[0].text, "no process this user can see has " + dev("ttyACM0") +
                                 " open: an earlier run was probably killed while it held the port, and its exclusive "
                                 "flag stayed; re-plugging the adapter (or restarting the bridge or virtual board on "
                                 "its other side) frees it");
    EXPECT_EQ(hints[1].text, "if another user's program holds it, fuser -v " + dev("ttyACM0") + " run as root names it");
}

TEST_F(LinuxPorts, ModemManagerHoldingAnAdapterGetsTheUdevRuleForItsIds) {
    // A copy of sleep under this name makes /proc report the holder's program as "ModemManager",
    // which triggers the extra hints.
    const fs::path program = root / "ModemManager";
    fs::copy_file("/bin/sleep", program);
    const Holder modemManager(program, dev("ttyUSB0"));
    const std::vector<Note> hints = portHints(PortFault::inUse, dev("ttyUSB0"), paths, ::getpid());
    ASSERT_EQ(hints.size(), 3u);
    EXPECT_NE(hints[0].text.find("(ModemManager)"), std::string::npos) << hints[0].text;
    // The vendor and product IDs are taken from the sysfs USB device 1-1 above ttyUSB0, not from
    // the holder.
    EXPECT_NE(hints[1].text.find("ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", ENV{ID_MM_DEVICE_IGNORE}=\"1\""),
              std::string::npos)
        << hints[1].text;
    EXPECT_TRUE(hints[2].text.ends_with(udevRuleExample)) << hints[2].text;
}

// A Bluetooth link hangs off its connection below the adapter, which may be a
// USB dongle: it is listed, with no USB identity, and never chosen by one.
TEST_F(LinuxPorts, BluetoothLinksHaveNoUsbIdentity) {
    // The dongle carries the same IDs and serial as the FTDI adapter, so matching by identity must
    // skip the Bluetooth links beneath it.
    const fs::path dongle = paths.sys / "devices/pci0000:00/0000:00:14.0/usb1/1-3";
    usbDevice(dongle, {{"idVendor", "0403"}, {"idProduct", "6001"}, {"serial", "A50285BI"}});
    fs::create_directories(paths.sys / "class/bluetooth");
    // An rfcomm link, and a serial device of another name that only its
    // subsystem tells is Bluetooth.
    for (const std::string name : {"rfcomm0", "ttyBT0"}) {
        const fs::path connection = dongle / "1-3:1.0/bluetooth/hci0" / ("hci0:" + name);
        // Only this subsystem link marks the connection as Bluetooth; the name ttyBT0 carries no
        // such hint.
        link(connection / "subsystem", paths.sys / "class/bluetooth");
        link(connection / "tty" / name / "device", connection);
        link(paths.sys / "class/tty" / name, connection / "tty" / name);
        write(paths.dev / name, "");
    }

    const std::vector<PortInfo> ports = listPorts(paths);
    // Five ports: the three from SetUp plus the two Bluetooth links.
    ASSERT_EQ(ports.size(), 5u);
    for (const std::string name : {"rfcomm0", "ttyBT0"}) {
        const auto port = std::find_if(ports.begin(), ports.end(), [&](const PortInfo& p) { return p.device == dev(name); });
        ASSERT_NE(port, ports.end()) << name;
        EXPECT_TRUE(port->bluetooth) << name;
        EXPECT_FALSE(port->usb) << name;
        // No driver link was made for these ports and they have no USB identity, so the
        // description is the bare path.
        EXPECT_EQ(describePort(*port), dev(name));
    }
    // The identity usb:0403:6001:A50285BI matches ttyUSB0 alone, although the dongle above both
    // links carries the same attributes.
    const std::vector<PortInfo> found = matchingPorts(ports, parseUsbIdentity("usb:0403:6001:A50285BI"));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].device, dev("ttyUSB0"));
}

TEST_F(LinuxPorts, MissingPortHintsListThePortsPresent) {
    const std::vector<Note> hints = portHints(PortFault::notFound, dev("ttyUSB7"), paths, ::getpid());
    // The console's tty is no place for a board: it is left out.
    ASSERT_EQ(hints.size(), 3u);
    EXPECT_EQ(hints[0].text, "these serial ports are present:");
    EXPECT_TRUE(hints[1].text.starts_with("  " + dev("ttyACM0") + "  ")) << hints[1].text;
    EXPECT_TRUE(hints[2].text.starts_with("  " + dev("ttyUSB0") + "  ")) << hints[2].text;
    // Only the console's ttyS0 is left after this, and it does not count as a present port.
    fs::remove_all(paths.sys / "class/tty/ttyACM0");
    fs::remove_all(paths.sys / "class/tty/ttyUSB0");
    EXPECT_TRUE(portHints(PortFault::notFound, dev("ttyUSB7"), paths, ::getpid())[0].text.starts_with(
        "no serial ports are present: "));
}

TEST_F(LinuxPorts, LatencyTimerOfAnFtdiAdapterThroughItsByIdName) {
    const std::string byId = dev("serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    // The by-id path leads through the ttyUSB0 node to its sysfs latency_timer, which holds 16.
    EXPECT_EQ(latencyTimer(byId, paths), 16);
    // ACM has no latency_timer file, and a network URL is no device path; both give nullopt.
    EXPECT_EQ(latencyTimer(dev("ttyACM0"), paths), std::nullopt);
    EXPECT_EQ(latencyTimer("rfc2217://host:4000", paths), std::nullopt);

    std::vector<Note> notes = openedPortNotes(byId, paths, ::getpid());
    // Two notes: the value read from sysfs, then a hint carrying the udev rule that sets the timer
    // to 1.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].text, byId + ": the adapter's latency timer is 16 ms");
    EXPECT_EQ(notes[1].kind, "hint");
    EXPECT_NE(notes[1].text.find("ATTR{latency_timer}=\"1\""), std::string::npos);

    write(paths.sys / "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0/latency_timer", "1");
    notes = openedPortNotes(byId, paths, ::getpid());
    ASSERT_EQ(notes.size(), 1u);  // 1 ms needs no fix
    EXPECT_EQ(notes[0].kind, "note");
}

TEST_F(LinuxPorts, PermissionHintsFollowTheModeTheGroupAndTheLogin) {
    const std::string port = "/dev/ttyUSB0";
    // This gid matches the dialout line in the fake group file, so the hints can name the group.
    const unsigned dialout = 20;
    struct Case {
        unsigned mode;
        Identity me;
        std::vector<std::string> hints;
    };
    // Cases: carol is in no group and is told to join; alice is listed in the file but lacks gid
    // 20 in this login; alice with 20 gets no hint; mode 0600 shuts out the group.
    const Case cases[] = {
        {S_IFCHR | 0660,
         {"carol", {1000}},
         {"/dev/ttyUSB0 (crw-rw----, group dialout): add carol to the group with: sudo usermod -aG dialout carol",
          "then log out and in again: a new group takes effect with the next login"}},
        {S_IFCHR | 0660,
         {"alice", {1000}},
         {"alice is in group dialout, but this login began before that: log out and in again (or start a shell "
          "with: newgrp dialout)"}},
        {S_IFCHR | 0660, {"alice", {1000, 20}}, {}},
        {S_IFCHR | 0600,
         {"carol", {1000}},
         {"/dev/ttyUSB0 (crw-------, group dialout) gives its group no read and write access: only its owner may "
          "open it"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> texts;
        // The mode and gid are passed in directly rather than taken with stat; only the membership
        // list is read, from paths.groups.
        for (const Note& note : permissionHints(port, c.mode, dialout, c.me, paths.groups)) {
            EXPECT_EQ(note.kind, "hint");
            texts.push_back(note.text);
        }
        // std::oct prints the mode in octal, e.g. S_IFCHR | 0660 as 20660.
        EXPECT_EQ(texts, c.hints) << c.me.user << " " << std::oct << c.mode;
    }
}

// A pseudo-terminal has no low-latency flag to set: the request leaves it be
// and says so, and so does a plain file.
TEST(LowLatency, PortsWithoutTheFlagAreLeftAsTheyAre) {
    // The pty slave is a terminal on which requestLowLatency returns false.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    EXPECT_FALSE(requestLowLatency(slave));
    // This is called after a refused request, and nothing is checked afterwards.
    releaseLowLatency(slave);
    // A plain file is no terminal at all, and it is refused in the same way.
    const int file = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(requestLowLatency(file));
    for (const int fd : {slave, master, file}) {
        ::close(fd);
    }
}

}  // namespace
}  // namespace boardflash
