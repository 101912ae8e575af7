#include <linux/serial.h>
#include <sys/ioctl.h>

#include "serial/serial_latency.h"

namespace boardflash {

// Allowed without root. ENOTTY, EINVAL and EPERM all mean the same here: not
// this port, and the upload goes on at the port's own pace.
bool requestLowLatency(int fd) {
    serial_struct info{};
    if (::ioctl(fd, TIOCGSERIAL, &info) != 0 || (info.flags & ASYNC_LOW_LATENCY) != 0) {
        return false;
    }
    info.flags |= ASYNC_LOW_LATENCY;
    return ::ioctl(fd, TIOCSSERIAL, &info) == 0;
}

void releaseLowLatency(int fd) {
    serial_struct info{};
    if (::ioctl(fd, TIOCGSERIAL, &info) == 0) {
        info.flags &= ~ASYNC_LOW_LATENCY;
        ::ioctl(fd, TIOCSSERIAL, &info);
    }
}

}  // namespace boardflash
