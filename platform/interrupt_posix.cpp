#include <fcntl.h>
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "platform/interrupt.h"
#include "platform/posix_wait.h"

namespace boardflash {

namespace {

volatile sig_atomic_t interruptFlag = 0;
int pipeFds[2] = {-1, -1};

// Only async-signal-safe work here: the pipe is never drained, so every later
// wait sees it readable and ends at once.
extern "C" void onInterrupt(int) {
    interruptFlag = 1;
    if (pipeFds[1] >= 0) {
        const int saved = errno;
        [[maybe_unused]] const ssize_t ignored = ::write(pipeFds[1], "!", 1);
        errno = saved;
    }
}

}  // namespace

void installInterruptHandler() {
    if (pipeFds[0] < 0 && ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipeFds[0] = pipeFds[1] = -1;
    }
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // Interrupted writes to standard output resume; poll and ppoll are never
    // restarted, and every wait also watches the pipe.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
}

bool interruptRequested() {
    return interruptFlag != 0;
}

int interruptPipe() {
    return pipeFds[0];
}

}  // namespace boardflash
