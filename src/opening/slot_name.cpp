/*
 * Recognises path:SLOT names and resolves them against the listed ports, matching the prefix in
 * any case and the slot exactly.
 */
#include "opening/slot_name.h"

#include <algorithm>

namespace boardflash {

namespace {

const std::string prefix = "path:";

}  // namespace

bool isSlotName(const std::string& name) {
    // Only the name's bytes are lowered before they are compared with the lowercase prefix, so
    // "PATH:" and "Path:" both count.
    return name.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), name.begin(),
                      [](char p, char c) { return p == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c); });
}

std::string parseSlotName(const std::string& name) {
    // A name without the prefix and a bare "path:" both give an empty slot, and so the same
    // badName error.
    const std::string slot = isSlotName(name) ? name.substr(prefix.size()) : std::string();
    if (slot.empty()) {
        throw PortError("no slot given: " + name + "; the form is " + slotNameForm +
                            " (--list-ports --json shows the slot of each USB port)",
                        PortFault::badName, name);
    }
    return slot;
}

PortInfo resolveSlotPort(const std::vector<PortInfo>& ports, const std::string& name) {
    const std::string slot = parseSlotName(name);
    const auto found = std::find_if(ports.begin(), ports.end(), [&slot](const PortInfo& port) {
        // The first port in list order that passes wins; a non-USB port reporting the same slot is
        // passed over.
        return port.slot == slot && port.usb && !port.console && !port.bluetooth;
    });
    if (found == ports.end()) {
        throw PortError("no serial port is in the slot " + slot, PortFault::notFound, name);
    }
    return *found;
}

}  // namespace boardflash
