#include <cerrno>

#include "serial/serial_speed.h"

namespace boardflash {

// Only the speeds of the termios table here.
bool customSpeeds() {
    return false;
}

int setCustomSpeed(int, std::uint32_t) {
    return ENOTSUP;
}

}  // namespace boardflash
