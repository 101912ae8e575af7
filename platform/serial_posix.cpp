#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/posix_error.h"
#include "platform/posix_wait.h"
#include "platform/serial.h"
#include "platform/serial_latency.h"
#include "platform/serial_speed.h"

namespace boardflash {

namespace {

// Closes the port when the last copy of the Port goes. Unsent output is thrown
// away first, so that closing a stuck device cannot block.
struct Line {
    int fd;
    std::uint32_t baud;
    std::string name;
    bool lowLatencySet;  // by this program, so it is cleared again on release
    Line(int f, std::uint32_t b, std::string n)
        : fd(f), baud(b), name(std::move(n)), lowLatencySet(requestLowLatency(f)) {}
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    ~Line() {
        ::tcflush(fd, TCIOFLUSH);
        if (lowLatencySet) {
            releaseLowLatency(fd);
        }
        // The exclusive flag outlives this descriptor on a line whose other
        // side stays open (a pseudo-terminal, a bridge): the next run would be
        // refused.
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
    }
};

speed_t standardSpeed(std::uint32_t baud) {
    static const std::pair<std::uint32_t, speed_t> table[] = {
        {50, B50},         {75, B75},           {110, B110},         {134, B134},
        {150, B150},       {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},     {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},     {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200}, {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto& [rate, constant] : table) {
        if (rate == baud) {
            return constant;
        }
    }
    return B0;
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
    if (speed != B0 && (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0)) {
        throw PortError(osError("cannot set speed " + std::to_string(line.baud), errno));
    }
    if (::tcsetattr(line.fd, TCSANOW, &tio) != 0) {
        throw PortError(osError("cannot configure " + line.name, errno));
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
        int queued = 0;
        if (::ioctl(line.fd, TIOCOUTQ, &queued) != 0 || queued <= 0) {
            break;
        }
        if (monotonicNow() > deadline) {
            throw PortError(line.name + ": output does not drain");
        }
        const double pause = std::clamp(wireTime(static_cast<std::size_t>(queued), line.baud), 0.001, 0.05);
        waitUntil(-1, 0, monotonicNow() + pause);
    }
    // tcdrain blocks in the kernel, where a restarted call would never hear Ctrl-C.
    const InterruptibleCalls interruptible;
    waitUntil(-1, 0, 0);  // a Ctrl-C that came just before
    while (::tcdrain(line.fd) != 0) {
        if (errno != EINTR) {
            throw PortError(osError(line.name + ": cannot drain output", errno));
        }
        waitUntil(-1, 0, 0);  // raises Interrupted when that was Ctrl-C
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
            throw PortError(osError(line.name + ": write failed", errno));
        }
        const short ready = waitUntil(line.fd, POLLOUT, deadline);
        if (ready == 0) {
            throw PortError(line.name + ": write timed out");
        }
        if ((ready & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (ready & POLLOUT) == 0) {
            throw PortError(line.name + ": device is gone");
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
        if (waitUntil(line.fd, POLLIN, deadline) == 0) {
            break;
        }
        const ssize_t r = ::read(line.fd, bytes.data() + got, n - got);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r == 0) {
            throw PortError(line.name + ": device is gone");
        } else if (errno != EAGAIN && errno != EINTR) {
            throw PortError(osError(line.name + ": read failed", errno));
        }
    }
    bytes.resize(got);
    return bytes;
}

// What the driver received and nobody read: a late or repeated reply.
Bytes discardInput(const Line& line) {
    if (::tcflush(line.fd, TCIFLUSH) != 0) {
        throw PortError(osError(line.name + ": cannot discard stale input", errno));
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
    if (::ioctl(fd, TIOCEXCL) != 0) {
        const int error = errno;
        ::close(fd);
        throw PortError(osError("cannot take " + name + " for exclusive use", error), openFault(error), name);
    }
    return fd;
}

}  // namespace

Port openNamedPort(const std::string& name, std::uint32_t baud) {
    auto line = std::make_shared<const Line>(openExclusive(name), baud, name);
    configure(*line);
    // A reply that an earlier run never read would otherwise be taken for the
    // first bytes of this board's echo.
    if (::tcflush(line->fd, TCIFLUSH) != 0) {
        throw PortError(osError("cannot discard stale input on " + name, errno));
    }
    return Port{
        [line](const Bytes& bytes) { writeAll(*line, bytes); },
        [line](std::size_t n) { return readWindowed(*line, n); },
        [line] { return discardInput(*line); },
    };
}

}  // namespace boardflash
