/*
 * Host name and state folder from the POSIX system and environment.
 */
#include "os/host.h"

#include <unistd.h>

#include <cstdlib>


namespace boardflash {

std::string hostName() {
    char name[256] = {};
    // One byte short of the zeroed buffer, so the name always ends in a NUL even if cut.
    if (::gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

std::string stateFolder() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
        return std::string(state) + "/boardflash";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::string(home) + "/.local/state/boardflash";
    }
    return {};
}

}  // namespace boardflash
