#include <cmath>

#include "os/poll_for.h"

namespace boardflash {

// Rounded up, so that the deadline has passed when the wait times out.
int pollFor(pollfd* fds, nfds_t count, double seconds) {
    return ::poll(fds, count, static_cast<int>(std::ceil(seconds * 1000.0)));
}

}  // namespace boardflash
