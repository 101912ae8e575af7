// Choosing a port by USB identity: the parser, the matching over a port list,
// the refusal to guess, and what Windows' device ids say about a port.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "serial/usb_identity.h"
#include "serial/windows_device_ids.h"

namespace boardflash {
namespace {

// Builds a port marked as USB with the given vendor id, product id and optional serial number.
// Every other field keeps its default, so bluetooth stays false and driver stays empty, which the
// describePort expectations below rely on.
PortInfo usbPort(const std::string& device, const std::string& vid, const std::string& pid,
                 const std::string& serial = "") {
    PortInfo port;
    port.device = device;
    port.usb = true;
    port.vendorId = vid;
    port.productId = pid;
    port.serialNumber = serial;
    return port;
}

// Each case either names the identity parseUsbIdentity must return or, when parsed is empty,
// demands a PortError with fault badName whose message quotes the accepted form. The accepted
// cases show vendor and product ids lowercased and limited to exactly four hex digits, while the
// serial keeps its case.
TEST(UsbIdentity, ParsesTheFormAndRejectsEverythingElse) {
    struct Case {
        std::string text;
        std::optional<UsbIdentity> parsed;  // nothing: rejected
    };
    const Case cases[] = {
        {"usb:0403:6001", UsbIdentity{"0403", "6001", std::nullopt}},
        {"usb:0403:6001:A50285BI", UsbIdentity{"0403", "6001", "A50285BI"}},
        {"USB:10C4:EA60:0001", UsbIdentity{"10c4", "ea60", "0001"}},  // hex digits in any case, kept as given
        {"usb:abcd:EF01:a:b c", UsbIdentity{"abcd", "ef01", "a:b c"}},  // the serial is the rest, colons and all
        {"usb:12:34", std::nullopt},
        {"usb:zzzz:0001", std::nullopt},
        {"usb:0403", std::nullopt},
        {"usb:0403:", std::nullopt},
        {"usb::6001", std::nullopt},
        {"usb:04030:6001", std::nullopt},
        {"usb:0403:60011", std::nullopt},
        {"usb:0403:6001:", std::nullopt},  // an empty serial number is no serial number
        {"usb:+403:6001", std::nullopt},
        {"usb:", std::nullopt},
        {"/dev/ttyUSB0", std::nullopt},
    };
    // Accepted texts are compared as whole UsbIdentity values, so "usb:0403:6001" must yield a
    // serial of std::nullopt, not an empty string.
    for (const Case& c : cases) {
        if (c.parsed) {
            EXPECT_EQ(parseUsbIdentity(c.text), *c.parsed) << c.text;
            continue;
        }
        // The result of a rejected text is discarded. Reaching ADD_FAILURE means nothing was
        // thrown, and only PortError is caught, so any other exception type escapes and fails the
        // test.
        try {
            parseUsbIdentity(c.text);
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const PortError& error) {
            // The literal form "usb:VID:PID[:SERIAL]" has to appear in the message; find returning
            // npos means the user would not be shown what to type.
            EXPECT_NE(std::string(error.what()).find("usb:VID:PID[:SERIAL]"), std::string::npos) << error.what();
            EXPECT_EQ(error.fault, PortFault::badName) << c.text;
        }
    }
    // isUsbName takes the prefix in any letter case, but only at the start: a bare "usb" without
    // its colon is refused, and so is a path that merely contains "usb:".
    EXPECT_TRUE(isUsbName("Usb:0403:6001"));
    EXPECT_FALSE(isUsbName("usb"));
    EXPECT_FALSE(isUsbName("/dev/usb:0403"));
}

// The eight ports cover what matching must tell apart: two boards sharing ids but not serials, two
// with identical ids and no serial, and a Bluetooth link and a non-USB port carrying the same ids
// or serial as a real adapter.
TEST(UsbIdentity, ResolvesToTheOnePortThatMatchesAndNeverGuesses) {
    PortInfo bluetooth = usbPort("/dev/rfcomm0", "0403", "6001", "A50285BI");
    // This port is also usb=true, with the vendor, product and serial of /dev/ttyUSB0. The first
    // case still expects it to be left out.
    bluetooth.bluetooth = true;
    PortInfo plain;
    plain.device = "/dev/ttyS0";
    plain.serialNumber = "A50285BI";  // no USB device, whatever else is known
    const std::vector<PortInfo> ports = {
        usbPort("/dev/ttyACM0", "1209", "0001", "0042"),
        usbPort("/dev/ttyACM1", "1209", "0001", "0043"),
        bluetooth,
        plain,
        usbPort("/dev/ttyUSB0", "0403", "6001", "A50285BI"),
        usbPort("/dev/ttyUSB1", "10c4", "ea60"),
        usbPort("/dev/ttyUSB2", "10c4", "ea60"),
        usbPort("/dev/ttyUSB3", "2e8a", "000a", "e6614c311b4c6d2f"),
    };
    struct Case {
        std::string name;
        std::vector<std::string> matching;
    };
    const Case cases[] = {
        {"usb:0403:6001", {"/dev/ttyUSB0"}},  // the Bluetooth link with the same ids is not counted
        {"usb:0403:6001:A50285BI", {"/dev/ttyUSB0"}},
        {"usb:1209:0001:0043", {"/dev/ttyACM1"}},
        {"usb:1209:0001", {"/dev/ttyACM0", "/dev/ttyACM1"}},
        {"usb:10C4:EA60", {"/dev/ttyUSB1", "/dev/ttyUSB2"}},
        {"usb:10c4:ea60:0001", {}},
        {"usb:0403:6001:a50285bi", {}},      // the serial number is compared exactly
        {"usb:0403:6001:A50285B", {}},
        {"usb:2E8A:000A:e6614c311b4c6d2f", {"/dev/ttyUSB3"}},
        {"usb:0403:6010", {}},
    };
    // For each name the test checks the full, ordered match list, then what resolveUsbPort does.
    // Exactly one match returns that port; zero or several matches throw.
    for (const Case& c : cases) {
        std::vector<std::string> devices;
        // matchingPorts keeps the order of the input list, which the expected vectors depend on:
        // ttyACM0 comes before ttyACM1 for "usb:1209:0001".
        for (const PortInfo& port : matchingPorts(ports, parseUsbIdentity(c.name))) {
            devices.push_back(port.device);
        }
        EXPECT_EQ(devices, c.matching) << c.name;

        if (c.matching.size() == 1) {
            EXPECT_EQ(resolveUsbPort(ports, c.name).device, c.matching[0]) << c.name;
            continue;
        }
        // The error carries the text that was asked for. No match gives notFound with no
        // candidates. Several matches give ambiguous and list each device, so "usb:10C4:EA60"
        // names both ttyUSB1 and ttyUSB2.
        try {
            resolveUsbPort(ports, c.name);
            ADD_FAILURE() << c.name << " chose a port";
        } catch (const PortError& error) {
            EXPECT_EQ(error.port, c.name);
            EXPECT_EQ(error.fault, c.matching.empty() ? PortFault::notFound : PortFault::ambiguous) << c.name;
            EXPECT_EQ(error.candidates, c.matching.size() > 1 ? c.matching : std::vector<std::string>{}) << c.name;
        }
    }
    // A malformed name throws from resolveUsbPort as well, and an empty port list can never match.
    EXPECT_THROW(resolveUsbPort(ports, "usb:12:34"), PortError);
    EXPECT_THROW(resolveUsbPort({}, "usb:0403:6001"), PortError);
}

// describePort writes the device, then the identity to paste after --port, then a readable
// description, each separated by two spaces. Absent fields are dropped, and a port that is not USB
// gets no identity column at all.
TEST(UsbIdentity, TheListShowsTheIdentityToPaste) {
    PortInfo ftdi = usbPort("/dev/ttyUSB0", "0403", "6001", "A50285BI");
    ftdi.driver = "ftdi_sio";
    EXPECT_EQ(describePort(ftdi), "/dev/ttyUSB0  usb:0403:6001:A50285BI  USB 0403:6001, serial A50285BI, driver ftdi_sio");
    // Without a serial number, the identity stops at the product id and the description has no
    // "serial" part.
    EXPECT_EQ(describePort(usbPort("COM3", "1a86", "7523")), "COM3  usb:1a86:7523  USB 1a86:7523");
    PortInfo uart;
    uart.device = "/dev/ttyS0";
    uart.driver = "serial";
    EXPECT_EQ(describePort(uart), "/dev/ttyS0  driver serial");
    // What the list shows chooses that port.
    EXPECT_EQ(resolveUsbPort({ftdi, uart}, usbIdentityText(ftdi)).device, "/dev/ttyUSB0");
}

// The text a shell reads from `word`, as one argument.
std::string asTheShellReadsIt(const std::string& word) {
    // Runs /bin/sh -c "printf '%s|' WORD" with its stdout on a pipe. The returned text is each
    // argument the shell made of WORD, each followed by "|", so a word arriving whole and
    // unchanged gives exactly its text plus one "|".
    int pipe[2];
    EXPECT_EQ(::pipe(pipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end, and the child's copy of the read end is
    // closed, leaving only the parent reading.
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe[0]);
    std::string script = "printf '%s|' " + word;
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), script.data(), nullptr};
    // The environment is fixed and minimal. HOME has a known value, so an unquoted $HOME or ~
    // would visibly expand, and a missing quote shows up as changed text.
    char* env[] = {const_cast<char*>("HOME=/home"), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, env), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    std::string out;
    char buffer[256];
    // The loop ends when read returns 0 at end-of-file or -1 on an error.
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    ::waitpid(pid, nullptr, 0);
    return out;
}

// A serial number with spaces, quotes or a shell's special characters is
// shown quoted, so that pasted after --port it arrives whole and unchanged.
TEST(UsbIdentity, TheListQuotesAnIdentityThatAShellWouldSplitOrChange) {
    // Each case pairs a serial with the identity describePort must show. Plain serials stay bare;
    // others are wrapped in single quotes, and an embedded quote is written as '\'' (close,
    // escaped quote, reopen), so "it's" becomes 'usb:0403:6001:it'\''s'.
    const struct {
        std::string serial;
        std::string shown;
    } cases[] = {
        {"A50285BI", "usb:0403:6001:A50285BI"},
        {"AB 12", "'usb:0403:6001:AB 12'"},
        {"it's", "'usb:0403:6001:it'\\''s'"},
        {"$HOME`id`\"*;|&<>(){}!~#\\", "'usb:0403:6001:$HOME`id`\"*;|&<>(){}!~#\\'"},
        {"Über", "'usb:0403:6001:Über'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        const PortInfo port = usbPort("/dev/ttyUSB0", "0403", "6001", c.serial);
        EXPECT_EQ(describePort(port), "/dev/ttyUSB0  " + c.shown + "  USB 0403:6001, serial " + c.serial);
        // Pasting the shown text through a real shell must give exactly one argument equal to the
        // unquoted identity. A split would add a second "|", and an expansion would alter the
        // text.
        EXPECT_EQ(asTheShellReadsIt(c.shown), "usb:0403:6001:" + c.serial + "|");
    }
}

// Each case gives the three ids Windows reports for a port, the third being the parent's, and what
// addUsbIdentity must set in an empty PortInfo. A made-up instance serial containing "&" leaves
// the serial empty, and ids that are not hex leave the port non-USB with no ids at all.
TEST(WindowsDeviceIds, UsbIdsAndSerialNumbersFromHardwareAndInstanceIds) {
    struct Case {
        const char* what;
        DeviceIds ids;
        bool usb;
        std::string vid, pid, serial;
        bool bluetooth = false;
    };
    const Case cases[] = {
        {"a USB device with a serial number",
         {"USB\\VID_10C4&PID_EA60&REV_0100", "USB\\VID_10C4&PID_EA60\\0001", "USB\\ROOT_HUB30\\4&1"},
         true, "10c4", "ea60", "0001"},
        {"a USB device without one: Windows made one up",
         {"USB\\VID_1A86&PID_7523&REV_0264", "USB\\VID_1A86&PID_7523\\5&2B1C9E6A&0&3", ""},
         true, "1a86", "7523", ""},
        {"an interface of a composite device: the serial number is its parent's",
         {"USB\\VID_2E8A&PID_000A&REV_0100&MI_00", "USB\\VID_2E8A&PID_000A&MI_00\\7&1A2B3C&0&0000",
          "USB\\VID_2E8A&PID_000A\\E6614C311B4C6D2F"},
         true, "2e8a", "000a", "E6614C311B4C6D2F"},
        {"the FTDI driver's own bus",
         {"FTDIBUS\\COMPORT&VID_0403&PID_6001", "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", ""},
         true, "0403", "6001", "A50285BIA"},
        {"a Bluetooth link",
         {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_VID&0001005D_PID&0223",
          "BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\7&2A&0&001122334455_C00000000", ""},
         false, "", "", "", true},
        {"a UART of the board", {"ACPI\\PNP0501", "ACPI\\PNP0501\\1", ""}, false, "", "", ""},
        {"USB ids that are not hex", {"USB\\VID_XYZW&PID_0001", "USB\\VID_XYZW&PID_0001\\1", ""}, false, "", "", ""},
    };
    // A fresh PortInfo for each case means every checked field starts at its default, so a case
    // yielding nothing must leave each of them empty or false.
    for (const Case& c : cases) {
        PortInfo port;
        addUsbIdentity(c.ids, port);
        EXPECT_EQ(port.usb, c.usb) << c.what;
        EXPECT_EQ(port.vendorId, c.vid) << c.what;
        EXPECT_EQ(port.productId, c.pid) << c.what;
        EXPECT_EQ(port.serialNumber, c.serial) << c.what;
        EXPECT_EQ(port.bluetooth, c.bluetooth) << c.what;
    }
}

}  // namespace
}  // namespace boardflash
