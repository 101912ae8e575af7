#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "os/cancel.h"
#include "os/posix_wait.h"

namespace boardflash {

// The pipe is never drained: once a byte is in it, every later wait sees it
// readable and ends at once.
struct CancelState {
    std::atomic<int> cause{0};
    int fds[2] = {-1, -1};
    CancelState() {
        if (::pipe(fds) != 0) {
            fds[0] = fds[1] = -1;
            return;
        }
        for (const int fd : fds) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    CancelState(const CancelState&) = delete;
    CancelState& operator=(const CancelState&) = delete;
    ~CancelState() {
        for (const int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
};

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

// Async-signal-safe: a lock-free exchange and write().
void request(CancelState& state, CancelCause cause) {
    int none = 0;
    state.cause.compare_exchange_strong(none, static_cast<int>(cause));
    if (state.fds[1] >= 0) {
        const int saved = errno;
        [[maybe_unused]] const ssize_t ignored = ::write(state.fds[1], "!", 1);
        errno = saved;
    }
}

// Ctrl-C, an IDE's stop button (SIGTERM) and a closed terminal (SIGHUP) all
// end the upload the same way: the fail report and a released port.
constexpr int handledSignals[] = {SIGINT, SIGTERM, SIGHUP};

CancelState* signalled = nullptr;  // set before the handlers are installed, never freed

extern "C" void onInterrupt(int signal) {
    request(*signalled, signal == SIGTERM ? CancelCause::terminate
                        : signal == SIGHUP ? CancelCause::hangUp
                                           : CancelCause::ctrlC);
}

}  // namespace

Cancel makeCancel() {
    return Cancel{std::make_shared<CancelState>()};
}

void requestCancel(const Cancel& cancel, CancelCause cause) {
    if (cancel.state) {
        request(*cancel.state, cause);
    }
}

CancelCause cancelCause(const Cancel& cancel) {
    return cancel.state ? static_cast<CancelCause>(cancel.state->cause.load()) : CancelCause::none;
}

int wakeFd(const Cancel& cancel) {
    return cancel.state ? cancel.state->fds[0] : -1;
}

const Cancel& interruptCancel() {
    static const Cancel process = makeCancel();
    return process;
}

// Interrupted writes to standard output resume (SA_RESTART); poll is never
// restarted, and every wait also watches the pipe. No wait ever changes these
// handlers, so uploads on several threads share them safely.
void installInterruptHandler() {
    signalled = interruptCancel().state.get();
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    for (const int signal : handledSignals) {
        sigaddset(&action.sa_mask, signal);
    }
    action.sa_flags = SA_RESTART;
    for (const int signal : handledSignals) {
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace boardflash
