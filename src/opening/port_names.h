// Port names seen side by side, for runs that name many boards: a USB
// identity that stands for every port it matches (usb:VID:PID:*), and what
// two names of one port have in common.
#pragma once

#include <string>
#include <vector>

#include "serial/ports.h"

namespace boardflash {

// Whether the name stands for every port whose USB adapter has the identity
// before the "*": usb:VID:PID:*.
bool isPortPattern(const std::string& name);

// The devices of the ports present that the pattern matches, in the list's
// order. Throws PortError as a single identity does: PortFault::notFound when
// none matches, PortFault::badName when the identity is malformed.
std::vector<std::string> expandPortPattern(const std::vector<PortInfo>& ports, const std::string& name);

// The same text for two names of one port: a local port's path with its links
// followed, the device a usb: identity or a path: slot chooses among `ports`
// (the name itself when it chooses none or several), host and TCP port of a remote one
// (the form and the options aside: rfc2217:// and socket:// to one server
// port are one port). A malformed name is its own text.
std::string portKey(const std::vector<PortInfo>& ports, const std::string& name);

}  // namespace boardflash
