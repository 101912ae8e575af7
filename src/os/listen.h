// Serving TCP: a listening socket and the connections it accepts, all
// non-blocking, and one wait over many of them with a bound, woken early by
// another thread. The live page stands on it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace boardflash {

// The address cannot be served: in use, not of this machine, not allowed.
struct ListenError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One socket, closed when the object goes; moved, never copied.
class Socket {
public:
    using Handle = std::intptr_t;
    static constexpr Handle none = -1;

    Socket() = default;
    explicit Socket(Handle handle) : handle_(handle) {}
    Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = none; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    Handle handle() const { return handle_; }
    explicit operator bool() const { return handle_ != none; }

private:
    Handle handle_ = none;
};

// Listens on the host (an address or a name) and port; port 0 takes any free
// one. Throws ListenError with the system's reason.
Socket listenTcp(const std::string& host, std::uint16_t port);

// The port a listening socket got.
std::uint16_t boundPort(const Socket& listener);

// A connection waiting on the listener, non-blocking; an empty Socket when
// none waits.
Socket acceptTcp(const Socket& listener);

// Bytes sent (0: the system takes none now), or -1: the connection is gone.
long sendSome(const Socket& socket, const char* data, std::size_t size);

// Bytes read; 0: the other side closed; -1: none now; -2: the connection is gone.
long receiveSome(const Socket& socket, char* data, std::size_t size);

// Sends what may still go and closes, without waiting.
void shutdownSend(const Socket& socket);

// One socket to wait on and what it became.
struct SocketWatch {
    Socket::Handle handle = Socket::none;
    bool read = false;
    bool write = false;
    bool readable = false;
    bool writable = false;
    bool broken = false;  // an error or a hang-up
};

// Waits up to `seconds` until any watched socket is ready.
void waitSockets(std::vector<SocketWatch>& watches, double seconds);

// A socket that wake() makes readable, from any thread: the wait of the
// serving thread hears news at once.
class Wakeup {
public:
    Wakeup();  // throws ListenError
    void wake() const;
    void drain() const;
    Socket::Handle handle() const { return receiving_.handle(); }

private:
    Socket receiving_;
    Socket sending_;
};

}  // namespace boardflash
