#include <time.h>

#include <cmath>

#include "os/poll_for.h"

namespace boardflash {

// Nanosecond timeouts: the 10 ms pause after every data frame adds up over
// thousands of frames, so no rounding to whole milliseconds.
int pollFor(pollfd* fds, nfds_t count, double seconds) {
    const double whole = std::floor(seconds);
    const timespec timeout{static_cast<time_t>(whole), static_cast<long>((seconds - whole) * 1e9)};
    return ::ppoll(fds, count, &timeout, nullptr);
}

}  // namespace boardflash
