// winsock2.h must come before windows.h.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "os/listen.h"
#include "os/win32_text.h"

namespace boardflash {

namespace {

// WSAStartup runs once per process, from the initializer of the function-local static, and asks
// for Winsock 2.2. Its result is kept, so every later call sees the same code and throws again if
// startup failed.
void startWinsock() {
    static const int error = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (error != 0) {
        throw ListenError(osError("cannot start Winsock", static_cast<DWORD>(error)));
    }
}

SOCKET socketOf(const Socket& socket) {
    return static_cast<SOCKET>(socket.handle());
}

// INVALID_SOCKET becomes Socket::none, so a failed creation yields an empty Socket that tests
// false and closes nothing.
Socket::Handle handleOf(SOCKET socket) {
    return socket == INVALID_SOCKET ? Socket::none : static_cast<Socket::Handle>(socket);
}

// A nonzero FIONBIO value turns on non-blocking mode. The result is ignored: if this fails, the
// socket stays blocking.
void makeNonBlocking(SOCKET socket) {
    u_long on = 1;
    ::ioctlsocket(socket, FIONBIO, &on);
}

// Both WSAEADDRINUSE and WSAEACCES are reported as the port being taken. Every other code falls
// through to the system's own text.
std::string reason(int error) {
    if (error == WSAEADDRINUSE || error == WSAEACCES) {
        return "the port is in use: another program listens on it";
    }
    if (error == WSAEADDRNOTAVAIL) {
        return "that address is not one of this machine's";
    }
    return osError("cannot listen", static_cast<DWORD>(error));
}

// This reads the thread's last Winsock error, so it must be called straight after the failing send
// or recv, before any other Winsock call replaces that error.
bool wouldBlock() {
    const int error = ::WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAEINTR;
}

}  // namespace

// The self-move check stops the handle from being closed and then kept. The old handle is closed
// before the new one is taken, and the source is left empty so that its destructor closes nothing.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (handle_ != none) {
            ::closesocket(static_cast<SOCKET>(handle_));
        }
        handle_ = other.handle_;
        other.handle_ = none;
    }
    return *this;
}

Socket::~Socket() {
    if (handle_ != none) {
        ::closesocket(static_cast<SOCKET>(handle_));
    }
}

Socket listenTcp(const std::string& host, std::uint16_t port) {
    startWinsock();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // The port is passed as decimal text, which AI_NUMERICSERV requires, so no service-name lookup
    // happens.
    if (const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); status != 0) {
        throw ListenError("cannot find " + host + ": " + osError("", static_cast<DWORD>(status)));
    }
    // The address list is freed on every exit from here on: the successful return, the throw after
    // the loop, and an exception.
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
    // This keeps the error of the last address that failed. If the lookup returns no addresses, it
    // stays 0 and reason(0) reports "cannot listen" with the text for code 0.
    int error = 0;
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        Socket socket(handleOf(::WSASocketW(address->ai_family, address->ai_socktype, address->ai_protocol, nullptr, 0,
                                            WSA_FLAG_NO_HANDLE_INHERIT)));
        if (!socket) {
            error = ::WSAGetLastError();
            continue;
        }
        // Without it another program could bind the same port beside this one.
        const BOOL on = TRUE;
        ::setsockopt(socketOf(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
        // The listener is made non-blocking, so acceptTcp on it returns at once when no client is
        // waiting.
        makeNonBlocking(socketOf(socket));
        // The call to listen is reached only when bind succeeds. On either failure the Socket is
        // destroyed at the end of the iteration, which closes it, and the next address is tried.
        if (::bind(socketOf(socket), address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0 &&
            ::listen(socketOf(socket), 64) == 0) {
            return socket;
        }
        error = ::WSAGetLastError();
    }
    throw ListenError(reason(error));
}

// This returns the port the listener actually holds, which is the only way to learn it when the
// system picked it. It returns 0 when getsockname fails.
std::uint16_t boundPort(const Socket& listener) {
    sockaddr_storage address{};
    int size = sizeof address;
    if (::getsockname(socketOf(listener), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return 0;
    }
    // Only IPv6 is checked for; any other family is read as a sockaddr_in.
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

Socket acceptTcp(const Socket& listener) {
    // Because the listener is non-blocking, accept fails with WSAEWOULDBLOCK when nobody is
    // waiting. That failure and real errors both give an empty Socket.
    const SOCKET accepted = ::accept(socketOf(listener), nullptr, nullptr);
    if (accepted == INVALID_SOCKET) {
        return Socket();
    }
    makeNonBlocking(accepted);
    const BOOL on = TRUE;
    ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return Socket(handleOf(accepted));
}

long sendSome(const Socket& socket, const char* data, std::size_t size) {
    // Each call passes at most 1 << 20 = 1,048,576 bytes, which keeps the length within int. The
    // caller loops on the count returned.
    const int n = ::send(socketOf(socket), data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
    if (n != SOCKET_ERROR) {
        return n;
    }
    // The result is the number of bytes sent, 0 when the send would block, and -1 on error.
    return wouldBlock() ? 0 : -1;
}

long receiveSome(const Socket& socket, char* data, std::size_t size) {
    // The results differ from sendSome: 0 means the peer closed, -1 means the receive would block,
    // -2 means an error, and a positive value is the number of bytes read.
    const int n = ::recv(socketOf(socket), data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
    if (n != SOCKET_ERROR) {
        return n;
    }
    return wouldBlock() ? -1 : -2;
}

void shutdownSend(const Socket& socket) {
    ::shutdown(socketOf(socket), SD_SEND);
}

void waitSockets(std::vector<SocketWatch>& watches, double seconds) {
    std::vector<WSAPOLLFD> fds(watches.size());
    for (std::size_t i = 0; i < watches.size(); ++i) {
        fds[i].fd = static_cast<SOCKET>(watches[i].handle);
        fds[i].events = static_cast<SHORT>((watches[i].read ? POLLRDNORM : 0) | (watches[i].write ? POLLWRNORM : 0));
    }
    // The timeout is rounded up to whole milliseconds: 0.0015 s becomes 2 ms, so a timed-out wait
    // never ends before the deadline. A negative value, such as -1 s giving -1000 ms, makes
    // WSAPoll wait with no time limit.
    const int milliseconds = static_cast<int>(std::ceil(seconds * 1000));
    // On timeout or failure the readable, writable and broken flags are left as they were, so the
    // caller should clear them before each call.
    if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), milliseconds) <= 0) {
        return;
    }
    for (std::size_t i = 0; i < watches.size(); ++i) {
        watches[i].readable = (fds[i].revents & POLLRDNORM) != 0;
        watches[i].writable = (fds[i].revents & POLLWRNORM) != 0;
        watches[i].broken = (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    }
}

// Two UDP sockets on the loopback: Winsock polls sockets only, never pipes.
Wakeup::Wakeup() {
    // Winsock must be started before WSASocketW is called here.
    startWinsock();
    receiving_ = Socket(handleOf(::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)));
    sending_ = Socket(handleOf(::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)));
    // Port 0 lets bind pick a free loopback port. getsockname then writes the chosen port back
    // into this same struct, so connect aims the sending socket at it.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    // The checks short-circuit in order. A socket that failed to be created stops the chain, and
    // the thrown code is the one from whichever call failed last.
    if (!receiving_ || !sending_ ||
        ::bind(socketOf(receiving_), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socketOf(receiving_), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::connect(socketOf(sending_), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw ListenError(osError("cannot make a wake-up", static_cast<DWORD>(::WSAGetLastError())));
    }
    // Both sockets are non-blocking, so wake never stalls on a full buffer and drain stops once
    // nothing is queued.
    makeNonBlocking(socketOf(receiving_));
    makeNonBlocking(socketOf(sending_));
}

// The result of send is ignored: if the byte cannot be queued because the buffer is full, earlier
// bytes are still unread and the receiver is already woken.
void Wakeup::wake() const {
    const char byte = 1;
    ::send(socketOf(sending_), &byte, 1, 0);
}

// Each recv takes one datagram, which is one byte per wake. The loop ends when recv returns
// SOCKET_ERROR with WSAEWOULDBLOCK on an empty queue.
void Wakeup::drain() const {
    char bytes[64];
    while (::recv(socketOf(receiving_), bytes, sizeof bytes, 0) > 0) {
    }
}

}  // namespace boardflash
