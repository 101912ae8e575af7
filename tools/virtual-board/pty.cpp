/*
 * Creates a pseudo-terminal or adopts an existing master, resolves the slave's path and makes the
 * master non-blocking. Fd owns one descriptor and closes it on reset, on destruction or when moved
 * over.
 */
#include "pty.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace vboard::detail {

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void throwOsError(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

namespace {

// The slave's name, and a master that never blocks.
Pty completed(Fd master) {
    Pty pty{std::move(master), {}};
    char name[128];
    // ptsname_r returns its error instead of setting errno, so it is copied there for
    // throwOsError.
    if (int rc = ::ptsname_r(pty.master.get(), name, sizeof name); rc != 0) {
        errno = rc;
        throwOsError("ptsname_r");
    }
    pty.slavePath = name;
    // Non-blocking so a host that stops reading can never wedge the board
    // thread in write() past stop().
    const int flags = ::fcntl(pty.master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(pty.master.get(), F_SETFL, flags | O_NONBLOCK) < 0) throwOsError("fcntl O_NONBLOCK");
    return pty;
}

}  // namespace

Pty openPty() {
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.valid()) throwOsError("posix_openpt");
    // Both calls must succeed before the slave can be opened.
    if (::grantpt(master.get()) != 0) throwOsError("grantpt");
    if (::unlockpt(master.get()) != 0) throwOsError("unlockpt");
    return completed(std::move(master));
}

Pty adoptPty(int master) {
    // The caller keeps its own descriptor; the Pty owns and later closes only this copy.
    Fd copy(::fcntl(master, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) throwOsError("dup");
    return completed(std::move(copy));
}

Fd openSlaveRaw(const std::string& path) {
    Fd slave(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave.valid()) throwOsError("open " + path);
    termios tio{};
    if (::tcgetattr(slave.get(), &tio) != 0) throwOsError("tcgetattr " + path);
    ::cfmakeraw(&tio);
    // TCSANOW applies the raw settings at once, before any byte passes.
    if (::tcsetattr(slave.get(), TCSANOW, &tio) != 0) throwOsError("tcsetattr " + path);
    return slave;
}

}  // namespace vboard::detail
