/*
 * Serves TCP over POSIX sockets: listenTcp binds the first usable address, acceptTcp and the send
 * and receive calls work without blocking and turn errno into the small codes the header names,
 * and waitSockets runs one poll over every watch. Wakeup is a pair of local datagram sockets: wake
 * writes a byte into one end so a poll on the other returns, and drain empties it before the next
 * wait.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "os/listen.h"
#include "os/poll_for.h"

// A client gone away must fail the write, not end the program with SIGPIPE.
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

namespace boardflash {

namespace {

int fdOf(const Socket& socket) {
    // The handle is the descriptor itself, widened to fit Socket::Handle.
    return static_cast<int>(socket.handle());
}

void makeNonBlocking(int fd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

std::string reason(int error) {
    if (error == EADDRINUSE) {
        return "the port is in use: another program listens on it";
    }
    if (error == EADDRNOTAVAIL) {
        return "that address is not one of this machine's";
    }
    if (error == EACCES) {
        return "this user may not serve on that port";
    }
    return std::strerror(error);
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    // A self-move would otherwise close the handle it keeps.
    if (this != &other) {
        if (handle_ != none) {
            ::close(static_cast<int>(handle_));
        }
        handle_ = other.handle_;
        other.handle_ = none;
    }
    return *this;
}

Socket::~Socket() {
    if (handle_ != none) {
        ::close(static_cast<int>(handle_));
    }
}

Socket listenTcp(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // AI_NUMERICSERV: the port is passed as digits, so no service lookup runs.
    if (const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); status != 0) {
        throw ListenError(std::string("cannot find ") + host + ": " + ::gai_strerror(status));
    }
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
    // Holds the errno of the last address that failed, which is the one reported.
    int error = 0;
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        Socket socket(::socket(address->ai_family, address->ai_socktype, address->ai_protocol));
        if (!socket) {
            error = errno;
            continue;
        }
        const int fd = fdOf(socket);
        makeNonBlocking(fd);
        // Only a port left in TIME_WAIT by an earlier run is taken again; a
        // port another program listens on is still refused.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Backlog of 64 pending connections; the first address that binds and listens wins, and
        // the rest are not tried.
        if (::bind(fd, address->ai_addr, address->ai_addrlen) == 0 && ::listen(fd, 64) == 0) {
            return socket;
        }
        error = errno;
    }
    throw ListenError(reason(error));
}

std::uint16_t boundPort(const Socket& listener) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(fdOf(listener), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return 0;
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

Socket acceptTcp(const Socket& listener) {
    const int fd = ::accept(fdOf(listener), nullptr, nullptr);
    if (fd < 0) {
        // Any failure, including no connection waiting (EAGAIN), gives an empty Socket.
        return Socket();
    }
    makeNonBlocking(fd);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return Socket(fd);
}

long sendSome(const Socket& socket, const char* data, std::size_t size) {
    const ssize_t n = ::send(fdOf(socket), data, size, MSG_NOSIGNAL);
    if (n >= 0) {
        return static_cast<long>(n);
    }
    // EINTR counts as nothing taken now, like a full buffer.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

long receiveSome(const Socket& socket, char* data, std::size_t size) {
    const ssize_t n = ::recv(fdOf(socket), data, size, 0);
    if (n >= 0) {
        return static_cast<long>(n);
    }
    // Maps the same way as sendSome, but since 0 already means the peer closed, none now is -1 and
    // a broken connection -2.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
}

void shutdownSend(const Socket& socket) {
    ::shutdown(fdOf(socket), SHUT_WR);
}

void waitSockets(std::vector<SocketWatch>& watches, double seconds) {
    std::vector<pollfd> fds(watches.size());
    for (std::size_t i = 0; i < watches.size(); ++i) {
        fds[i].fd = static_cast<int>(watches[i].handle);
        fds[i].events = static_cast<short>((watches[i].read ? POLLIN : 0) | (watches[i].write ? POLLOUT : 0));
    }
    // On a timeout or failure the readable, writable and broken fields keep whatever values they
    // had.
    if (pollFor(fds.data(), static_cast<nfds_t>(fds.size()), seconds) <= 0) {
        return;
    }
    for (std::size_t i = 0; i < watches.size(); ++i) {
        watches[i].readable = (fds[i].revents & POLLIN) != 0;
        watches[i].writable = (fds[i].revents & POLLOUT) != 0;
        // POLLNVAL, a handle that is not open, counts as broken too.
        watches[i].broken = (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    }
}

Wakeup::Wakeup() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0) {
        throw ListenError(std::string("cannot make a wake-up: ") + std::strerror(errno));
    }
    receiving_ = Socket(fds[0]);
    sending_ = Socket(fds[1]);
    // Both ends non-blocking: a wake never stalls its thread and drain stops once the queue is
    // empty.
    makeNonBlocking(fds[0]);
    makeNonBlocking(fds[1]);
}

void Wakeup::wake() const {
    const char byte = 1;
    // A full queue already wakes the wait: a send that fails says nothing new.
    [[maybe_unused]] const ssize_t n = ::send(fdOf(sending_), &byte, 1, MSG_NOSIGNAL);
}

void Wakeup::drain() const {
    char bytes[64];
    // Each wake is its own one-byte datagram; the loop reads them until recv fails on the empty
    // queue.
    while (::recv(fdOf(receiving_), bytes, sizeof bytes, 0) > 0) {
    }
}

}  // namespace boardflash
