// Systems where this program cannot list serial ports: the ports are given
// by name, and no hints about them are known.
#include "serial/ports.h"

namespace boardflash {

std::vector<PortInfo> presentPorts() {
    throw PortError("the port list is not available on this system");
}

std::vector<Note> portHints(PortFault, const std::string&) {
    return {};
}

std::vector<Note> openedPortNotes(const std::string&) {
    return {};
}

}  // namespace boardflash
