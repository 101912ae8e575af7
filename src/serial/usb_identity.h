// Choosing a local serial port by the USB device behind it rather than by a
// name that changes with plug order: usb:VID:PID[:SERIAL]. Matching works on
// the port list alone; no port is opened to find out (opening resets many
// boards).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "serial/ports.h"

namespace boardflash {

struct UsbIdentity {
    std::string vendorId;   // four lower-case hex digits
    std::string productId;  // four lower-case hex digits
    std::optional<std::string> serialNumber;  // compared exactly; absent: any
    bool operator==(const UsbIdentity&) const = default;
};

// The form, for messages.
inline constexpr const char* usbIdentityForm = "usb:VID:PID[:SERIAL]";

// Whether the port name chooses a port by USB identity (it begins with "usb:",
// in any case).
bool isUsbName(const std::string& name);

// "usb:0403:6001" or "usb:0403:6001:A50285BI": VID and PID four hex digits in
// any case, SERIAL everything after the third colon. Throws PortError naming
// the expected form when the text is not of it.
UsbIdentity parseUsbIdentity(const std::string& text);

// The name that chooses this port ("usb:0403:6001:A50285BI"); empty for a
// port without a USB device.
std::string usbIdentityText(const PortInfo& port);

// Every port whose USB device has this identity, in the list's order.
// Bluetooth links and ports without a USB device never match.
std::vector<PortInfo> matchingPorts(const std::vector<PortInfo>& ports, const UsbIdentity& identity);

// The one port that the name chooses. Never a guess: throws PortError
// (PortFault::notFound) when no port matches, and (PortFault::ambiguous, the
// matching ports' names as candidates) when more than one does.
PortInfo resolveUsbPort(const std::vector<PortInfo>& ports, const std::string& name);

}  // namespace boardflash
