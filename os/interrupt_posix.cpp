#include <fcntl.h>
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "os/interrupt.h"
#include "os/posix_wait.h"

namespace boardflash {

namespace {

// Ctrl-C, an IDE's stop button (SIGTERM) and a closed terminal (SIGHUP) all
// end the upload the same way: the fail report and a released port.
constexpr int handledSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t interruptSignal = 0;
int pipeFds[2] = {-1, -1};

// Only async-signal-safe work here: the pipe is never drained, so every later
// wait sees it readable and ends at once.
extern "C" void onInterrupt(int signal) {
    if (interruptSignal == 0) {
        interruptSignal = signal;
    }
    if (pipeFds[1] >= 0) {
        const int saved = errno;
        [[maybe_unused]] const ssize_t ignored = ::write(pipeFds[1], "!", 1);
        errno = saved;
    }
}

void installHandlers(bool restartCalls) {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    for (const int signal : handledSignals) {
        sigaddset(&action.sa_mask, signal);
    }
    action.sa_flags = restartCalls ? SA_RESTART : 0;
    for (const int signal : handledSignals) {
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace

void installInterruptHandler() {
    if (pipeFds[0] < 0 && ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipeFds[0] = pipeFds[1] = -1;
    }
    // Interrupted writes to standard output resume; poll and ppoll are never
    // restarted, and every wait also watches the pipe.
    installHandlers(true);
}

bool interruptRequested() {
    return interruptSignal != 0;
}

const char* interruptCause() {
    switch (interruptSignal) {
    case SIGTERM:
        return "terminated";
    case SIGHUP:
        return "hang-up";
    default:
        return "interrupted by Ctrl-C";
    }
}

int interruptPipe() {
    return pipeFds[0];
}

InterruptibleCalls::InterruptibleCalls() {
    installHandlers(false);
}

InterruptibleCalls::~InterruptibleCalls() {
    installHandlers(true);
}

}  // namespace boardflash
