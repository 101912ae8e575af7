// Loaded into boardflash with LD_PRELOAD: a drain of the port's output that
// never ends, as on an adapter whose transmitter has stalled. Like the kernel's
// own wait, it is restarted after a signal unless the handler asks otherwise.
// Closing a terminal whose drain never ended blocks too, as a UART's close
// waits for its queued output, unless that output was discarded first.
#include <dlfcn.h>
#include <errno.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr int tracked = 4096;
std::atomic<bool> queued[tracked];     // a drain of this descriptor never ended
std::atomic<bool> discarded[tracked];  // its output was flushed away since

bool known(int fd) {
    return fd >= 0 && fd < tracked;
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int tcdrain(int fd) {
    if (known(fd)) {
        queued[fd] = true;
        discarded[fd] = false;
    }
    int never[2];
    if (::pipe(never) != 0) {
        return -1;
    }
    char byte = 0;
    const ssize_t got = ::read(never[0], &byte, 1);
    const int error = errno;
    ::close(never[0]);
    ::close(never[1]);
    errno = error;
    return got < 0 ? -1 : 0;
}

extern "C" int tcflush(int fd, int queue) {
    static const auto real = next<int (*)(int, int)>("tcflush");
    if (known(fd) && (queue == TCOFLUSH || queue == TCIOFLUSH)) {
        discarded[fd] = true;
    }
    return real(fd, queue);
}

extern "C" int close(int fd) {
    static const auto real = next<int (*)(int)>("close");
    if (known(fd) && queued[fd] && !discarded[fd]) {
        for (;;) {  // the output never leaves: the close never returns
            const timespec second{1, 0};
            ::nanosleep(&second, nullptr);
        }
    }
    if (known(fd)) {
        queued[fd] = false;
        discarded[fd] = false;
    }
    return real(fd);
}
