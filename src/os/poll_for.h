// poll() with a timeout in seconds: to the nanosecond where the system can,
// else rounded up to whole milliseconds.
#pragma once

#include <poll.h>

namespace boardflash {

int pollFor(pollfd* fds, nfds_t count, double seconds);

}  // namespace boardflash
