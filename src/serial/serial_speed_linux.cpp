// <asm/termbits.h> declares its own struct termios, so this file alone uses
// it and never sees <termios.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cerrno>

#include "serial/serial_speed.h"

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace boardflash {

bool customSpeeds() {
    return true;
}

int setCustomSpeed(int fd, std::uint32_t baud) {
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        return errno;
    }
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = baud;
    tio.c_ospeed = baud;
    if (ioctl(fd, TCSETS2, &tio) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace boardflash
