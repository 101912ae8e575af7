/*
 * Supplies the monotonic clock and the deadline wait that systemClock's pauses use. waitUntil
 * polls the descriptor together with the interrupt pipe, so Ctrl-C ends a wait at once.
 */
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/interrupt.h"
#include "platform/posix_wait.h"

namespace boardflash {

double monotonicNow() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

short waitUntil(int fd, short events, double deadline) {
    for (;;) {
        // Checked first, so a wait whose deadline has already passed still raises a pending
        // Ctrl-C.
        if (interruptRequested()) {
            throw Interrupted("interrupted by Ctrl-C");
        }
        const double left = deadline - monotonicNow();
        if (left <= 0) {
            return 0;
        }
        pollfd fds[2] = {{fd, events, 0}, {interruptPipe(), POLLIN, 0}};
        // Round up so that the deadline has really passed when poll times out.
        const int ms = static_cast<int>(std::ceil(left * 1000.0));
        const int ready = ::poll(fds, 2, ms);
        // On EINTR, or on a return with no event, the loop runs again and rechecks the flag and
        // the time left.
        if (ready < 0 && errno != EINTR) {
            throw PortError(std::string("poll failed: ") + std::strerror(errno));
        }
        if (ready > 0 && fds[1].revents != 0) {
            throw Interrupted("interrupted by Ctrl-C");
        }
        if (ready > 0 && fds[0].revents != 0) {
            return fds[0].revents;
        }
    }
}

Clock systemClock() {
    return Clock{
        monotonicNow,
        [](double seconds) { waitUntil(-1, 0, monotonicNow() + seconds); },
    };
}

}  // namespace boardflash
