// Thin wrappers over the pseudo-terminal calls; every failure throws
// std::system_error carrying the OS error text.
#pragma once

#include <string>
#include <utility>

namespace vboard::detail {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset();

private:
    int fd_ = -1;
};

[[noreturn]] void throwOsError(const std::string& what);  // uses errno

struct Pty {
    Fd master;  // non-blocking
    std::string slavePath;
};

Pty openPty();
// The pty of this master, through a copy of the descriptor.
Pty adoptPty(int master);
// Opens the slave and puts the line in raw mode, so every byte value passes
// both ways untouched and nothing is echoed back to the host.
Fd openSlaveRaw(const std::string& path);

}  // namespace vboard::detail
