/*
 * Parses, prints and resolves the usb:VID:PID[:SERIAL] names that choose a port from a port list.
 * parseUsbIdentity splits the text at the colons after the prefix, checks VID and PID and lowers
 * them. matchingPorts then compares them with each port's ids, also lowered, while the serial is
 * compared exactly. resolveUsbPort joins the two steps and accepts one match only.
 */
#include "serial/usb_identity.h"

#include <algorithm>

#include "protocol/port.h"

namespace boardflash {

namespace {

// Only ASCII A to Z change; every other byte passes through as it is.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool fourHexDigits(const std::string& text) {
    return text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f');
           });
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), lower);
    return text;
}

}  // namespace

bool isUsbName(const std::string& name) {
    // Names shorter than four characters never take this path; "USB:" does.
    return name.size() >= 4 && lowered(name.substr(0, 4)) == "usb:";
}

UsbIdentity parseUsbIdentity(const std::string& text) {
    const auto malformed = [&text] {
        return PortError("not a USB identity: " + text + "; the form is " + usbIdentityForm +
                             ", VID and PID four hex digits each, SERIAL not empty (--list-ports shows the identity "
                             "of each USB port, such as usb:0403:6001:A50285BI)",
                         PortFault::badName, text);
    };
    if (!isUsbName(text)) {
        throw malformed();
    }
    // The search starts just after "usb:": "usb:0403:6001:A5" gives second 8 and third 13, so VID
    // "0403", PID "6001", serial "A5".
    const std::size_t second = text.find(':', 4);
    if (second == std::string::npos) {
        throw malformed();
    }
    const std::size_t third = text.find(':', second + 1);
    UsbIdentity identity;
    identity.vendorId = text.substr(4, second - 4);
    // With no third colon the PID runs to the end; further colons stay inside the serial.
    identity.productId = text.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
    if (!fourHexDigits(identity.vendorId) || !fourHexDigits(identity.productId)) {
        throw malformed();
    }
    // Lowered only after the hex check, so both match the lowered port ids in matchingPorts.
    identity.vendorId = lowered(identity.vendorId);
    identity.productId = lowered(identity.productId);
    if (third != std::string::npos) {
        identity.serialNumber = text.substr(third + 1);
        // "usb:0403:6001:" is rejected rather than read as having no serial.
        if (identity.serialNumber->empty()) {
            throw malformed();
        }
    }
    return identity;
}

std::string usbIdentityText(const PortInfo& port) {
    if (!port.usb || port.bluetooth) {
        return {};
    }
    std::string text = "usb:" + port.vendorId + ":" + port.productId;
    // With an empty serial the name has no third part, so parsing it back matches every port of
    // that VID and PID.
    return port.serialNumber.empty() ? text : text + ":" + port.serialNumber;
}

std::vector<PortInfo> matchingPorts(const std::vector<PortInfo>& ports, const UsbIdentity& identity) {
    std::vector<PortInfo> found;
    for (const PortInfo& port : ports) {
        if (port.usb && !port.bluetooth && lowered(port.vendorId) == identity.vendorId &&
            lowered(port.productId) == identity.productId &&
            (!identity.serialNumber || port.serialNumber == *identity.serialNumber)) {
            found.push_back(port);
        }
    }
    return found;
}

PortInfo resolveUsbPort(const std::vector<PortInfo>& ports, const std::string& name) {
    const std::vector<PortInfo> found = matchingPorts(ports, parseUsbIdentity(name));
    if (found.empty()) {
        throw PortError("no serial port matches " + name, PortFault::notFound, name);
    }
    if (found.size() > 1) {
        // names become the error's candidates; listed joins them for the message.
        std::vector<std::string> names;
        std::string listed;
        for (const PortInfo& port : found) {
            names.push_back(port.device);
            listed += (listed.empty() ? "" : ", ") + port.device;
        }
        throw PortError(std::to_string(found.size()) + " serial ports match " + name + ": " + listed +
                            "; none is chosen",
                        PortFault::ambiguous, name, names);
    }
    return found.front();
}

}  // namespace boardflash
