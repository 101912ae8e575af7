/*
 * Supplies the monotonic clock and a poll-based wait that ends at a deadline, when a descriptor
 * becomes ready, or on cancellation. systemClock builds the program's Clock from these two.
 */
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "os/clock.h"
#include "os/poll_for.h"
#include "os/posix_wait.h"

namespace boardflash {

double monotonicNow() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

short waitUntil(int fd, short events, double deadline, const Cancel& cancel) {
    for (;;) {
        throwIfCancelled(cancel);
        const double left = deadline - monotonicNow();
        // A deadline that has already passed returns 0 at once, after the cancel check, meaning no
        // event came.
        if (left <= 0) {
            return 0;
        }
        pollfd fds[2] = {{fd, events, 0}, {wakeFd(cancel), POLLIN, 0}};
        const int ready = pollFor(fds, 2, left);
        if (ready < 0 && errno != EINTR) {
            throw PortError(std::string("poll failed: ") + std::strerror(errno));
        }
        // A readable wake descriptor signals cancellation. An EINTR, or a wake that throws
        // nothing, loops back and recomputes the time left.
        if (ready > 0 && fds[1].revents != 0) {
            throwIfCancelled(cancel);
        }
        if (ready > 0 && fds[0].revents != 0) {
            return fds[0].revents;
        }
    }
}

Clock systemClock(const Cancel& cancel) {
    tightenTimerSlack();
    // The sleep polls fd -1, which poll ignores, so only the deadline or a cancellation ends it.
    return Clock{
        monotonicNow,
        [cancel](double seconds) { waitUntil(-1, 0, monotonicNow() + seconds, cancel); },
    };
}

}  // namespace boardflash
