// The serial ports of this machine, and what the system can tell about a
// port that failed or was just opened.
#pragma once

#include <string>
#include <vector>

#include "protocol/port.h"

namespace boardflash {

struct PortHolder {
    long pid = 0;
    std::string program;
};

struct PortInfo {
    std::string device;        // the name to pass to --port: /dev/ttyUSB0, COM5
    std::string byId;          // /dev/serial/by-id/... when there is one
    std::string description;   // a friendly name the system gives the port
    // The USB device behind the port, as the system reports it: vendor and
    // product id in four lower-case hex digits, the serial number as it is.
    bool usb = false;
    std::string vendorId;      // "0403"
    std::string productId;     // "6001"
    std::string serialNumber;
    std::string manufacturer;
    std::string product;
    std::string driver;
    // The physical place of a USB port, the same whichever adapter is plugged
    // in there: udev's ID_PATH of its USB interface ("pci-0000:00:14.0-usb-0:1.2:1.0",
    // the name /dev/serial/by-path/ uses); on Windows the device's location
    // path. Empty where the system tells none.
    std::string slot;
    bool bluetooth = false;    // a Bluetooth serial link (rfcomm): never chosen by USB identity
    bool noAccess = false;     // this user may not open it
    bool console = false;      // the kernel's active console writes to it
    std::vector<PortHolder> holders;  // other processes that have it open
};

// A line for the user: kind is "hint", "warning" or "note".
struct Note {
    std::string kind;
    std::string text;
};

// The ports present, in name order. Throws PortError where the system gives
// no list.
std::vector<PortInfo> presentPorts();

// One port on one line: the name, its USB identity (usb:VID:PID[:SERIAL]) when
// it has one, then what is known about it.
std::string describePort(const PortInfo& port);

// The hints for a port that does not exist: the ports that do, the console
// left out, since a board is not to be found there.
std::vector<Note> presentPortHints(const std::vector<PortInfo>& ports, const std::string& noneText);

// What may help when opening `port` failed this way.
std::vector<Note> portHints(PortFault fault, const std::string& port);

// What the user should know about a port just opened: other programs that
// have it open too, an adapter that holds back short replies.
std::vector<Note> openedPortNotes(const std::string& port);

}  // namespace boardflash
