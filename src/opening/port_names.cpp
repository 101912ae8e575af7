/*
 * Makes port names comparable and expandable when a run names many boards. A usb:VID:PID:* pattern
 * becomes the devices of every listed port that matches it. Any name becomes a key that other
 * spellings of the same port share. portKey picks its rule by the name's form (remote, usb
 * identity, slot, plain path). When resolving throws PortError, it falls back to the name's own
 * text, so one bad name never stops the comparison of the rest.
 */
#include "opening/port_names.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "net/remote_name.h"
#include "opening/slot_name.h"
#include "serial/usb_identity.h"

namespace boardflash {

namespace {

const std::string anySerial = ":*";

// Lowers ASCII letters only; every other byte, UTF-8 included, passes through unchanged.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

// COM5, com5 and \\.\COM5 are one Windows port; a path that exists is the
// file it leads to.
std::string localKey(const std::string& name) {
    namespace fs = std::filesystem;
    std::error_code error;
    // The error_code overloads keep a missing or unreadable path from throwing; on any error the
    // name falls through to the text rules below.
    if (fs::exists(fs::path(name), error)) {
        const fs::path real = fs::weakly_canonical(fs::path(name), error);
        if (!error) {
            return real.string();
        }
    }
    // Example: "\\.\COM5" loses its four-character prefix to become "COM5", then lowers to "com5";
    // "/dev/ttyUSB0" does not begin with "com" and keeps its case.
    std::string key = name.starts_with("\\\\.\\") ? name.substr(4) : name;
    if (lowered(key).starts_with("com")) {
        key = lowered(key);
    }
    return key;
}

}  // namespace

bool isPortPattern(const std::string& name) {
    // Exactly three colons: "usb:1a86:7523:*" is a pattern, while an identity that adds more
    // colon-separated fields before ":*" is not.
    return isUsbName(name) && name.ends_with(anySerial) &&
           std::count(name.begin(), name.end(), ':') == 3;
}

std::vector<std::string> expandPortPattern(const std::vector<PortInfo>& ports, const std::string& name) {
    // Drops the trailing ":*", so "usb:1a86:7523:*" is parsed as the identity "usb:1a86:7523".
    const UsbIdentity identity = parseUsbIdentity(name.substr(0, name.size() - anySerial.size()));
    std::vector<std::string> devices;
    for (const PortInfo& port : matchingPorts(ports, identity)) {
        devices.push_back(port.device);
    }
    if (devices.empty()) {
        throw PortError("no serial port matches " + name, PortFault::notFound, name);
    }
    return devices;
}

std::string portKey(const std::vector<PortInfo>& ports, const std::string& name) {
    try {
        if (const std::optional<RemoteName> remote = parseRemoteName(name)) {
            return "tcp " + lowered(remote->host) + " " + std::to_string(remote->port);
        }
        if (isUsbName(name)) {
            return localKey(resolveUsbPort(ports, name).device);
        }
        if (isSlotName(name)) {
            return localKey(resolveSlotPort(ports, name).device);
        }
    } catch (const PortError&) {
        return name;  // fails on its own at the opening
    }
    return localKey(name);
}

}  // namespace boardflash
