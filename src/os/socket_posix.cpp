/*
 * Opens TCP client connections on POSIX systems. connectTcp resolves the host (numeric addresses
 * directly, names through boundedCall on another thread) and tries each address in turn under one
 * deadline. It wraps the first connection in a Stream whose send and receive lambdas share a
 * Connection through shared_ptr, so the socket closes when the last copy goes. Every wait goes
 * through waitUntil with the connection's Cancel. hostAddresses uses the same lookup but returns
 * each socket address as raw bytes.
 */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "os/bounded_call.h"
#include "os/clock.h"
#include "os/posix_error.h"
#include "os/posix_wait.h"
#include "os/socket.h"
#include "protocol/bytes_text.h"

// A connection the server closed must fail the write, not end the program
// with SIGPIPE: per call where the system can say so, else per socket.
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

namespace boardflash {

namespace {

#ifdef SO_NOSIGPIPE
// SO_NOSIGPIPE, where it exists, stops writes on this socket from raising SIGPIPE. MSG_NOSIGNAL
// covers systems that have the flag per call instead.
void keepSigpipeAway(int fd) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
}
#else
void keepSigpipeAway(int) {}
#endif

// Closes the connection when the last copy of the Stream goes.
struct Connection {
    int fd;
    Cancel cancel;
    Connection(int f, Cancel c) : fd(f), cancel(std::move(c)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { ::close(fd); }
};

// One address tried under the deadline; the connection, or an errno value.
std::shared_ptr<Connection> connectTo(const addrinfo& address, double deadline, const Cancel& cancel, int& error) {
    const int fd = ::socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    // The socket gets an owner right after creation, so every early return below, and an
    // Interrupted thrown by waitUntil, still closes it.
    auto connection = std::make_shared<Connection>(fd, cancel);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    keepSigpipeAway(fd);
    // A non-blocking connect usually returns EINPROGRESS. The socket becomes writable once the
    // attempt ends, and SO_ERROR then holds 0 for success or the errno of the failure.
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            error = errno;
            return nullptr;
        }
        if (waitUntil(fd, POLLOUT, deadline, cancel) == 0) {
            error = ETIMEDOUT;
            return nullptr;
        }
        // getsockopt writes the pending error straight into the caller's int error.
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            error = errno;
        }
        if (error != 0) {
            return nullptr;
        }
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    return connection;
}

void sendAll(const Connection& connection, const Bytes& bytes, double deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE, which the check below
        // turns into connectionLost.
        const ssize_t n = ::send(connection.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // A return of 0, EAGAIN or EINTR all lead to waiting for writability, and the send is
        // retried after each wait until the absolute deadline passes.
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            throw PortError(osError("the connection is gone, write failed", errno), PortFault::connectionLost, {});
        }
        if (waitUntil(connection.fd, POLLOUT, deadline, connection.cancel) == 0) {
            throw PortError("write timed out: the server takes no bytes");
        }
    }
}

using Addresses = std::shared_ptr<addrinfo>;
using Lookup = std::pair<int, Addresses>;  // getaddrinfo's status and what it found

Lookup query(const std::string& host, std::uint16_t port, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | flags;
    addrinfo* list = nullptr;
    const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    // The deleter checks for null because a failed lookup leaves list null.
    return {status, Addresses(list, [](addrinfo* a) {
                if (a != nullptr) {
                    ::freeaddrinfo(a);
                }
            })};
}

// An address is taken as it is. A name goes to the name servers on a thread
// of its own: one that hangs (an unanswered server) is abandoned at the deadline.
Addresses lookUp(const std::string& host, std::uint16_t port, double deadline, double bound,
                   const Cancel& cancel) {
    // AI_NUMERICHOST fails at once for a name without contacting a name server, so only real names
    // pay for the thread below.
    if (Lookup numeric = query(host, port, AI_NUMERICHOST); numeric.first == 0) {
        return numeric.second;
    }
    const std::optional<Lookup> found =
        boundedCall([host, port] { return query(host, port, 0); }, systemClock(cancel), deadline);
    if (!found) {
        throw PortError("cannot find " + host + " within " + secondsText(bound) + " s", PortFault::unreachable, {});
    }
    if (found->first != 0) {
        throw PortError("cannot find " + host + ": " + ::gai_strerror(found->first), PortFault::unreachable, {});
    }
    return found->second;
}

// A cancellation is looked for before every receive, not only when it has to wait:
// a server that never stops sending would otherwise never let it be heard.
Bytes receive(const Connection& connection, double deadline) {
    // The buffer starts at 16384 bytes and is shrunk to the number received.
    Bytes bytes(16384);
    for (;;) {
        throwIfCancelled(connection.cancel);
        const ssize_t n = ::recv(connection.fd, bytes.data(), bytes.size(), 0);
        if (n > 0) {
            bytes.resize(static_cast<std::size_t>(n));
            return bytes;
        }
        if (n == 0) {
            throw PortError("the server closed the connection", PortFault::connectionLost, {});
        }
        if (errno != EAGAIN && errno != EINTR) {
            throw PortError(osError("the connection is gone, read failed", errno), PortFault::connectionLost, {});
        }
        if (waitUntil(connection.fd, POLLIN, deadline, connection.cancel) == 0) {
            // On timeout this returns empty Bytes, which the caller can tell apart from data
            // because a successful read always returns at least one byte.
            return {};
        }
    }
}

}  // namespace

Stream connectTcp(const std::string& host, std::uint16_t port, const Cancel& cancel, double bound) {
    // One deadline covers the lookup and every connection attempt: with a bound of 5 s, a lookup
    // that takes 2 s leaves 3 s for all addresses together.
    const double deadline = monotonicNow() + bound;
    const Addresses addresses = lookUp(host, port, deadline, bound, cancel);
    int error = 0;
    for (const addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
        if (auto connection = connectTo(*address, deadline, cancel, error)) {
            return Stream{
                [connection](const Bytes& bytes, double until) { sendAll(*connection, bytes, until); },
                [connection](double until) { return receive(*connection, until); },
            };
        }
    }
    // The error reported is the one from the last address tried. It is 0 if the lookup returned no
    // addresses.
    throw PortError(osError("cannot connect to " + host + " port " + std::to_string(port), error),
                    PortFault::unreachable, {});
}

std::vector<std::string> hostAddresses(const std::string& host, std::uint16_t port, const Cancel& cancel,
                                       double bound) {
    const Addresses addresses = lookUp(host, port, monotonicNow() + bound, bound, cancel);
    std::vector<std::string> found;
    for (const addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
        // Each string holds exactly ai_addrlen bytes of the socket address, so one server reached
        // under two names produces equal strings.
        found.emplace_back(reinterpret_cast<const char*>(address->ai_addr), address->ai_addrlen);
    }
    return found;
}

}  // namespace boardflash
