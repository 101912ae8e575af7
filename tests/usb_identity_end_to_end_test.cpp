// A port chosen by USB identity, end to end: the built program reads a sysfs
// and /dev tree made here (BOARDFLASH_SYSTEM_ROOT) in which a fake FTDI
// adapter's tty is the virtual board's pseudo-terminal.
#include <cstdlib>
#include <sstream>

#include "end_to_end.h"
#include "sysfs_tree.h"
#include "virtual_board.h"

namespace boardflash {
namespace {

// Splits on '\n' without keeping it. A trailing newline adds no empty last line, so the line count
// equals the number of listed ports.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class UsbIdentityEndToEnd : public EndToEnd {
protected:
    fs::path root;
    std::unique_ptr<vboard::VirtualBoard> board;

    // Two FTDI adapters that differ only in their serial numbers (the first
    // one's tty is the board), a CDC ACM board and a UART without USB.
    void SetUp() override {
        EndToEnd::SetUp();
        // The board is made before the tree so that its portPath() exists for the /dev link below.
        board = std::make_unique<vboard::VirtualBoard>(vboard::Script{});
        root = dir / "root";
        const testing::SysfsTree tree{root / "sys", root / "dev"};
        // Same VID:PID and maker, different serial numbers: usb:0403:6001 alone matches both
        // adapters.
        tree.usbSerialAdapter("1-1", "ttyUSB0", {{"idVendor", "0403"}, {"idProduct", "6001"},
                                                {"serial", "A50285BI"}, {"manufacturer", "FTDI"}});
        tree.usbSerialAdapter("1-4", "ttyUSB1", {{"idVendor", "0403"}, {"idProduct", "6001"},
                                                {"serial", "A50285BJ"}, {"manufacturer", "FTDI"}});
        tree.acmBoard("1-2", "ttyACM0", {{"idVendor", "1209"}, {"idProduct", "0001"}, {"serial", "0042"}});
        // A UART with no USB parent, so it has no identity and is listed only by its driver.
        const fs::path uart = tree.sys / "devices/pnp0/00:04";
        testing::write(uart / "tty/ttyS0/type", "4");
        tree.tty(uart, "ttyS0", "pnp/drivers/serial");
        fs::create_directories(tree.dev);
        // Only ttyUSB0 leads to the board's pseudo-terminal. The other nodes are empty files, so
        // nothing sent to them reaches a board.
        fs::create_symlink(board->portPath(), tree.dev / "ttyUSB0");
        for (const char* name : {"ttyUSB1", "ttyACM0", "ttyS0"}) {
            testing::write(tree.dev / name, "");
        }
        testing::link(tree.dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", tree.dev / "ttyUSB0");
    }

    std::string dev(const std::string& name) const { return (root / "dev" / name).string(); }

    // The child gets BOARDFLASH_SYSTEM_ROOT through env, so it reads this tree instead of the real
    // /sys and /dev. finish is given 30 as its limit.
    Outcome run(const std::vector<std::string>& args) const {
        testing::Child child = testing::start(args, {}, {"/usr/bin/env", "BOARDFLASH_SYSTEM_ROOT=" + root.string()});
        return testing::finish(child, 30);
    }
};

TEST_F(UsbIdentityEndToEnd, UploadsToThePortWithThatIdentity) {
    const std::string url = image(10000);
    const std::string port = "usb:0403:6001:A50285BI";
    const Outcome upload = run(args(port, "115200", "Board1", url));
    EXPECT_EQ(testing::withoutSeconds(upload.out), banner(port, "115200", "Board1") + fileLines(port, url, 10000) +
                                                       writingLines(url, 10000) +
                                                       report("### | 100%", 10000, url, true));
    EXPECT_EQ(upload.err, "");
    EXPECT_EQ(upload.status, 0);
    // Only with verbose output does diagnostics say which tty the identity resolved to.
    if (std::getenv("BOARDFLASH_E2E_VERBOSE") != nullptr) {
        EXPECT_TRUE(upload.diagnostics.starts_with("boardflash: note: " + port + " is " + dev("ttyUSB0") + "\n"))
            << upload.diagnostics;
    }
    ASSERT_TRUE(board->waitFinished(5));
    EXPECT_EQ(board->image(), contents(url));

    // What --list-ports shows for each USB port is the name that chooses it.
    const Outcome list = run({"--list-ports"});
    EXPECT_EQ(list.status, 0);
    const std::vector<std::string> lines = linesOf(list.out);
    // The listing is sorted by path: ttyACM0, ttyS0, ttyUSB0, ttyUSB1. Each line starts with the
    // path, two spaces, then the identity that chooses that port.
    ASSERT_EQ(lines.size(), 4u) << list.out;
    EXPECT_TRUE(lines[0].starts_with(dev("ttyACM0") + "  usb:1209:0001:0042  ")) << lines[0];
    EXPECT_EQ(lines[1], dev("ttyS0") + "  driver serial");
    EXPECT_TRUE(lines[2].starts_with(dev("ttyUSB0") + "  " + port + "  FTDI, USB 0403:6001, ")) << lines[2];
    EXPECT_TRUE(lines[3].starts_with(dev("ttyUSB1") + "  usb:0403:6001:A50285BJ  ")) << lines[3];
}

// None, two, or a malformed identity: the opening fails, with the report, and
// -v says why and what would choose a port.
TEST_F(UsbIdentityEndToEnd, NoGuessWhenNoneOrSeveralMatch) {
    const std::string url = image(1000);
    // The listing is taken first so that the hints below can be compared with its exact lines:
    // listed[2] and listed[3] are the FTDI adapters, listed[0] is the ACM board.
    const Outcome list = run({"--list-ports"});
    const std::vector<std::string> listed = linesOf(list.out);
    ASSERT_EQ(listed.size(), 4u) << list.out;
    struct Case {
        std::string port;
        std::vector<std::string> err;
    };
    // Three cases: two matches; no match, because the serial is given in lower case; and a PID and
    // VID that are not four hex digits each.
    const Case cases[] = {
        {"usb:0403:6001",
         {"boardflash: error: opening the port: 2 serial ports match usb:0403:6001: " + dev("ttyUSB0") + ", " +
              dev("ttyUSB1") + "; none is chosen",
          "boardflash: hint: the ports that match:", "boardflash: hint:   " + listed[2],
          "boardflash: hint:   " + listed[3],
          "boardflash: hint: add the serial number to choose one: usb:0403:6001:A50285BI, usb:0403:6001:A50285BJ",
          "boardflash: hint: or give --port a link that stays with the port: /dev/serial/by-id/... (the adapter) or "
          "/dev/serial/by-path/... (the USB socket it is plugged into)"}},
        {"usb:0403:6001:a50285bi",
         {"boardflash: error: opening the port: no serial port matches usb:0403:6001:a50285bi",
          "boardflash: hint: these USB serial ports are present, each with its identity:",
          "boardflash: hint:   " + listed[0], "boardflash: hint:   " + listed[2], "boardflash: hint:   " + listed[3]}},
        {"usb:12:34",
         {"boardflash: error: opening the port: not a USB identity: usb:12:34; the form is usb:VID:PID[:SERIAL], VID "
          "and PID four hex digits each, SERIAL not empty (--list-ports shows the identity of each USB port, such as "
          "usb:0403:6001:A50285BI)"}},
    };
    // In the rerun of every case with -v, -v is given already, and what it
    // adds is in diagnostics.
    const bool rerun = std::getenv("BOARDFLASH_E2E_VERBOSE") != nullptr;
    for (const Case& c : cases) {
        for (const bool verbose : {false, true}) {
            std::vector<std::string> given = args(c.port, "115200", "Board1", url);
            // Under BOARDFLASH_E2E_VERBOSE, -v is already given, so adding it again would change
            // nothing.
            if (verbose && !rerun) {
                given.insert(given.begin(), "-v");
            }
            const Outcome failed = run(given);
            // Standard output is the same with or without -v: the banner, the file lines and a
            // failed report at 0%.
            EXPECT_EQ(testing::withoutSeconds(failed.out), banner(c.port, "115200", "Board1") +
                                                               fileLines(c.port, url, 1000) +
                                                               report(" | 0%", 0, url, false))
                << c.port;
            EXPECT_EQ(failed.status, 1) << c.port;
            // Without -v, err must be empty. With it, err holds c.err, or diagnostics does when
            // the rerun already carries -v.
            EXPECT_EQ(linesOf(rerun ? failed.diagnostics : failed.err),
                      verbose || rerun ? c.err : std::vector<std::string>{})
                << c.port;
        }
    }
    // No failed case may have opened the board's port and written to it.
    EXPECT_TRUE(board->wire().empty());
}

}  // namespace
}  // namespace boardflash
