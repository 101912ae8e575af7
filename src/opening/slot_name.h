// Choosing a local serial port by the place it is plugged into rather than by
// the adapter or a name that changes with plug order: path:SLOT, where SLOT
// is the port's slot as --list-ports --json shows it (udev's ID_PATH on
// Linux, the name /dev/serial/by-path/ uses). Whatever adapter sits in that
// USB socket is the port; no port is opened to find it.
#pragma once

#include <string>

#include "serial/ports.h"

namespace boardflash {

// The form, for messages.
inline constexpr const char* slotNameForm = "path:SLOT";

// Whether the name chooses a port by its slot (it begins with "path:", in any case).
bool isSlotName(const std::string& name);

// The slot the name gives. Throws PortError (PortFault::badName) when none
// follows "path:".
std::string parseSlotName(const std::string& name);

// The port in the slot the name gives, compared exactly. Throws PortError:
// PortFault::badName when no slot follows "path:", PortFault::notFound when
// no port sits there (a console or Bluetooth port never does).
PortInfo resolveSlotPort(const std::vector<PortInfo>& ports, const std::string& name);

}  // namespace boardflash
