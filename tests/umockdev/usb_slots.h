// USB serial adapters plugged into slots and pulled out again while a program
// watches, mocked with umockdev: each adapter is a USB device, its interface,
// a usb-serial port and a tty, with udev's ID_PATH and ID_SERIAL_SHORT, and the
// tty is a pseudo-terminal with a virtual board on the other side.
//
// The test binary runs under the mock's preload (what umockdev-wrapper
// does), with the realpath shim of this folder in front of it: CMake runs it
// so (see boardflash_umockdev_tests). The programs it starts inherit the
// testbed (UMOCKDEV_DIR, LD_PRELOAD) and see only the mocked devices. Each
// UsbSlots is a testbed of its own: one at a time.
//
//   UsbSlots slots;                                   // one testbed for the whole test
//   std::string slot = UsbSlots::slotOf("1.2");       // "pci-0000:00:14.0-usb-0:1.2:1.0"
//   const Plugged& a = slots.plug("1.2", "A50285BI"); // an adapter in USB port 1.2 of the hub;
//                                                     // a.device "/dev/ttyUSB0", a.board its board
//   slots.plug("1.3", "", script, {.idPath = false}); // no serial number, a board of this script,
//                                                     // ID_PATH left for the program to build
//   slots.unplug("1.2");                              // the remove events, tty first; the board stops
//
// A tty name is never used twice in one testbed: each plug gets the next.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "virtual_board.h"

namespace boardflash::testing {

struct Plugged {
    std::string slot;    // udev's ID_PATH of the interface
    std::string device;  // "/dev/ttyUSB0"
    std::string serial;  // the adapter's serial number, "" for none
    std::unique_ptr<vboard::VirtualBoard> board;
};

struct PlugOptions {
    bool idPath = true;  // give the udev properties ID_PATH (else only sysfs tells the place)
};

class UsbSlots {
public:
    UsbSlots();
    ~UsbSlots();
    UsbSlots(const UsbSlots&) = delete;
    UsbSlots& operator=(const UsbSlots&) = delete;

    // The slot of the interface of the device in this port chain of the
    // machine's first USB bus ("1.2": port 2 of the hub in port 1).
    static std::string slotOf(const std::string& ports);

    // An adapter appears in the port chain; its tty's add event follows the
    // others. Throws when the chain holds an adapter already.
    const Plugged& plug(const std::string& ports, const std::string& serial, vboard::Script script = {},
                        PlugOptions options = {});

    // The adapter in the port chain leaves: the board stops (the program's
    // reads end), then the remove events, the tty's first.
    void unplug(const std::string& ports);

    const Plugged& at(const std::string& ports) const { return plugged_.at(ports); }

    // The testbed's root (UMOCKDEV_DIR).
    std::string root() const;

private:
    struct Bed;
    std::unique_ptr<Bed> bed_;
    std::map<std::string, Plugged> plugged_;
    int next_ = 0;
};

}  // namespace boardflash::testing
