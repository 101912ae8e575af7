// Loaded into boardflash with LD_PRELOAD: a drain of the port's output that
// never ends, as on an adapter whose transmitter has stalled. Like the kernel's
// own wait, it is restarted after a signal unless the handler asks otherwise.
#include <errno.h>
#include <unistd.h>

extern "C" int tcdrain(int) {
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
