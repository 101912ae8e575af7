#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "os/posix_error.h"
#include "os/posix_wait.h"
#include "os/thread.h"
#include "serial/serial.h"
#include "serial/serial_latency.h"
#include "serial/serial_speed.h"

// Beyond POSIX: flow control by RTS/CTS, the output queue's length and the
// exclusive flag, where the system has them.
#ifndef CRTSCTS
#define CRTSCTS 0
#endif

namespace boardflash {

namespace {

#ifdef TIOCOUTQ
// Bytes still in the output queue, or -1 when the system cannot tell (error
// then holds why).
int queuedOutput(int fd, int& error) {
    int queued = 0;
    error = ::ioctl(fd, TIOCOUTQ, &queued) == 0 ? 0 : errno;
    return error == 0 ? queued : -1;
}
#else
int queuedOutput(int, int& error) {
    error = 0;
    return -1;
}
#endif

#ifdef TIOCEXCL
// 0 or an errno value.
int takeExclusive(int fd) {
    return ::ioctl(fd, TIOCEXCL) == 0 ? 0 : errno;
}
// The exclusive flag outlives the descriptor on a line whose other side stays
// open (a pseudo-terminal, a bridge): the next run would be refused.
void releaseExclusive(int fd) {
    ::ioctl(fd, TIOCNXCL);
}
#else
// The lock alone keeps other programs that lock out.
int takeExclusive(int) {
    return 0;
}
void releaseExclusive(int) {}
#endif

// The speeds the termios table names on this system.
const std::pair<std::uint32_t, speed_t> speedTable[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
#ifdef B57600
    {57600, B57600},
#endif
#ifdef B115200
    {115200, B115200},
#endif
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},   {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
    {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
#endif
};

// The kernel's drain blocks in the kernel, where a signal with SA_RESTART
// would never end it, and switching SA_RESTART off around it would change the
// handlers of the whole process under the feet of uploads on other threads.
// So it runs on a thread of the port's own, and the upload's thread waits for
// it like for any other event: under the write deadline, its cancellation
// heard. A drain that never ends keeps only that thread.
struct Drainer {
    int fd;
    int done[2] = {-1, -1};  // a byte for every drain finished
    std::mutex mutex;
    std::condition_variable asked;
    bool pending = false;
    bool stop = false;
    int error = 0;

    explicit Drainer(int f) : fd(f) {
        if (::pipe(done) != 0) {
            throw PortError(osError("cannot make a pipe", errno));
        }
        for (const int end : done) {
            ::fcntl(end, F_SETFD, FD_CLOEXEC);
            ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
        }
    }
    Drainer(const Drainer&) = delete;
    Drainer& operator=(const Drainer&) = delete;
    ~Drainer() {
        ::close(done[0]);
        ::close(done[1]);
    }
};

void serveDrains(const std::shared_ptr<Drainer>& drainer) {
    std::unique_lock lock(drainer->mutex);
    for (;;) {
        drainer->asked.wait(lock, [&] { return drainer->pending || drainer->stop; });
        if (drainer->stop) {
            return;
        }
        lock.unlock();
        const int error = ::tcdrain(drainer->fd) == 0 ? 0 : errno;
        lock.lock();
        drainer->error = error;
        drainer->pending = false;
        [[maybe_unused]] const ssize_t ignored = ::write(drainer->done[1], "!", 1);
    }
}

// Every failing call on the port sees a device that went away (an unplugged
// adapter, a hung-up line, a removed node) as one of these, whichever call it
// was: flush, drain, write, read or ioctl.
PortFault ioFault(int error) {
    switch (error) {
        case EIO:
        case ENXIO:
        case ENODEV:
        case ENOENT:
        case EPIPE:
#ifdef ESHUTDOWN
        case ESHUTDOWN:
#endif
            return PortFault::gone;
        default:
            return PortFault::other;
    }
}

// "NAME: cannot ...: reason", classified as above.
PortError portCallError(const std::string& what, int error) {
    return PortError(osError(what, error), ioFault(error), {});
}

// The descriptor with its lock and exclusive flag, released on every path out
// of the opening: a half-built line must not leave the port exclusive until
// the adapter is re-plugged.
struct HeldPort {
    int fd;
    explicit HeldPort(int f) : fd(f) {}
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    ~HeldPort() {
        releaseExclusive(fd);
        ::close(fd);  // the lock goes with the descriptor
    }
};

// The adapter's low-latency flag, cleared again if this program set it.
struct LowLatency {
    int fd;
    bool set;
    explicit LowLatency(int f) : fd(f), set(requestLowLatency(f)) {}
    LowLatency(const LowLatency&) = delete;
    LowLatency& operator=(const LowLatency&) = delete;
    ~LowLatency() {
        if (set) {
            releaseLowLatency(fd);
        }
    }
};

// The line as the upload uses it. Members are released in the reverse order
// of their making, so whatever part of the making failed, what came before it
// is released: the drain thread, then the flag, then the descriptor.
struct Line {
    HeldPort held;
    int fd;
    std::uint32_t baud;
    std::string name;
    Cancel cancel;
    LowLatency lowLatency;
    std::shared_ptr<Drainer> drainer;
    Thread drainThread;
    Line(int f, std::uint32_t b, std::string n, Cancel c)
        : held(f), fd(f), baud(b), name(std::move(n)), cancel(std::move(c)), lowLatency(f),
          drainer(std::make_shared<Drainer>(f)), drainThread([d = drainer] { serveDrains(d); }, drainStackBytes) {}
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    // Unsent output is thrown away first, so that closing a stuck device
    // cannot block.
    ~Line() {
        ::tcflush(fd, TCIOFLUSH);  // also ends a drain the kernel is doing
        {
            const std::lock_guard lock(drainer->mutex);
            drainer->stop = true;
            if (drainer->pending) {
                drainThread.detach();  // stuck for good: it ends with the process
            }
        }
        drainer->asked.notify_one();
        if (drainThread.joinable()) {
            drainThread.join();
        }
    }
};

speed_t standardSpeed(std::uint32_t baud) {
    for (const auto& [rate, constant] : speedTable) {
        if (rate == baud) {
            return constant;
        }
    }
    return B0;
}

// "50, 75, ... 115200, 230400" for the user of a system that sets no others.
std::string standardSpeeds() {
    std::string text;
    for (const auto& [rate, constant] : speedTable) {
        text += (text.empty() ? "" : ", ") + std::to_string(rate);
    }
    return text;
}

void configure(const Line& line) {
    termios tio{};
    if (::tcgetattr(line.fd, &tio) != 0) {
        throw PortError(osError(line.name + " is not a serial port", errno));
    }
    ::cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    const speed_t speed = standardSpeed(line.baud);
    if (speed == B0 && !customSpeeds()) {
        throw PortError("speed " + std::to_string(line.baud) + " cannot be set on this system, which sets only " +
                        standardSpeeds());
    }
    if (speed != B0 && (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0)) {
        throw PortError(osError("cannot set speed " + std::to_string(line.baud), errno));
    }
    if (::tcsetattr(line.fd, TCSANOW, &tio) != 0) {
        throw portCallError("cannot configure " + line.name, errno);
    }
    if (speed == B0) {
        if (const int error = setCustomSpeed(line.fd, line.baud); error != 0) {
            throw PortError(osError("cannot set speed " + std::to_string(line.baud), error));
        }
    }
}

// The frame must leave the host before the reply deadline starts, so the write
// waits for the output queue to empty. A device that stops taking bytes would
// otherwise hang the upload, so the wait is bounded by writeAllowance.
void drain(const Line& line, double deadline) {
    for (;;) {
        int error = 0;
        const int queued = queuedOutput(line.fd, error);
        if (error != 0 && ioFault(error) == PortFault::gone) {
            throw portCallError(line.name + ": cannot see the output queue", error);
        }
        if (queued <= 0) {
            break;
        }
        if (monotonicNow() > deadline) {
            throw PortError(line.name + ": output does not drain");
        }
        const double pause = std::clamp(wireTime(static_cast<std::size_t>(queued), line.baud), 0.001, 0.05);
        waitUntil(-1, 0, monotonicNow() + pause, line.cancel);
    }
    Drainer& drainer = *line.drainer;
    {
        const std::lock_guard lock(drainer.mutex);
        drainer.pending = true;
    }
    drainer.asked.notify_one();
    for (;;) {
        if (waitUntil(drainer.done[0], POLLIN, deadline, line.cancel) == 0) {
            throw PortError(line.name + ": output does not drain");
        }
        char byte;
        while (::read(drainer.done[0], &byte, 1) > 0) {
        }
        const std::lock_guard lock(drainer.mutex);
        if (!drainer.pending) {
            if (drainer.error != 0) {
                throw portCallError(line.name + ": cannot drain output", drainer.error);
            }
            return;
        }
    }
}

void writeAll(const Line& line, const Bytes& bytes) {
    const double deadline = monotonicNow() + writeAllowance(bytes.size(), line.baud);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(line.fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            const int error = errno;
            throw portCallError(line.name + ": write failed", error);
        }
        const short ready = waitUntil(line.fd, POLLOUT, deadline, line.cancel);
        if (ready == 0) {
            throw PortError(line.name + ": write timed out");
        }
        if ((ready & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (ready & POLLOUT) == 0) {
            throw PortError(line.name + ": device is gone", PortFault::gone, {});
        }
    }
    drain(line, deadline);
}

// One deadline for the whole read. A descriptor that is reported ready but
// yields no bytes belongs to a device that has gone away.
Bytes readWindowed(const Line& line, std::size_t n) {
    const double deadline = monotonicNow() + readWindow;
    Bytes bytes(n);
    std::size_t got = 0;
    while (got < n) {
        if (waitUntil(line.fd, POLLIN, deadline, line.cancel) == 0) {
            break;
        }
        const ssize_t r = ::read(line.fd, bytes.data() + got, n - got);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r == 0) {
            throw PortError(line.name + ": device is gone", PortFault::gone, {});
        } else if (errno != EAGAIN && errno != EINTR) {
            const int error = errno;
            throw portCallError(line.name + ": read failed", error);
        }
    }
    bytes.resize(got);
    return bytes;
}

// What the driver received and nobody read: a late or repeated reply.
Bytes discardInput(const Line& line) {
    if (::tcflush(line.fd, TCIFLUSH) != 0) {
        throw portCallError(line.name + ": cannot discard stale input", errno);
    }
    return {};
}

PortFault openFault(int error) {
    switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return PortFault::notFound;
        case EACCES:
        case EPERM:
            return PortFault::accessDenied;
        case EBUSY:
            return PortFault::inUse;  // another program holds the exclusive flag
        default:
            return PortFault::other;
    }
}

// Until the lock and the exclusive flag are ours, a failure only closes this
// descriptor: the port may belong to another run, whose exclusive hold and
// queued bytes a flush or TIOCNXCL here would take away.
int openExclusive(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throw PortError(osError("cannot open " + name, error), openFault(error), name);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        throw error == EWOULDBLOCK ? PortError(name + " is in use by another program", PortFault::inUse, name)
                                   : PortError(osError("cannot lock " + name, error));
    }
    if (const int error = takeExclusive(fd); error != 0) {
        ::close(fd);
        throw PortError(osError("cannot take " + name + " for exclusive use", error), openFault(error), name);
    }
    return fd;
}

}  // namespace

Port openNamedPort(const std::string& name, std::uint32_t baud, const Cancel& cancel) {
    auto line = std::make_shared<const Line>(openExclusive(name), baud, name, cancel);
    configure(*line);
    // A reply that an earlier run never read would otherwise be taken for the
    // first bytes of this board's echo.
    if (::tcflush(line->fd, TCIFLUSH) != 0) {
        throw portCallError("cannot discard stale input on " + name, errno);
    }
    return Port{
        [line](const Bytes& bytes) { writeAll(*line, bytes); },
        [line](std::size_t n) { return readWindowed(*line, n); },
        [line] { return discardInput(*line); },
    };
}

}  // namespace boardflash
