// winsock2.h must come before windows.h, which win32_wait.h brings.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>
#include <optional>
#include <utility>
#include <stdexcept>

#include "os/bounded_call.h"
#include "os/clock.h"
#include "os/socket.h"
#include "protocol/bytes_text.h"
#include "os/win32_text.h"
#include "os/win32_wait.h"

namespace boardflash {

namespace {

// Winsock starts once per process through the static initializer, and its result is kept. A
// startup failure is rethrown on every call, as PortError.
void startWinsock() {
    static const int error = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (error != 0) {
        throw PortError(osError("cannot start Winsock", static_cast<DWORD>(error)));
    }
}

// Closes the connection when the last copy of the Stream goes. The event is
// set by Winsock whenever the socket can connect, read or write, or was
// closed; WSAEventSelect also makes the socket non-blocking.
struct Connection {
    // The socket and event are owned together; the destructor closes both.
    SOCKET socket;
    WSAEVENT event;
    Cancel cancel;
    Connection(SOCKET s, WSAEVENT e, Cancel c) : socket(s), event(e), cancel(std::move(c)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        ::closesocket(socket);
        ::WSACloseEvent(event);
    }
};

// Waits for the socket's next network events under the deadline (Ctrl-C
// heard) and returns them, the event reset; nothing on timeout.
bool nextEvents(const Connection& connection, double deadline, WSANETWORKEVENTS& events) {
    // WSAEnumNetworkEvents reports the events recorded since the last call and resets the event
    // object, so the next wait blocks until new activity arrives.
    if (!waitUntil(connection.event, deadline, connection.cancel)) {
        return false;
    }
    if (::WSAEnumNetworkEvents(connection.socket, connection.event, &events) != 0) {
        throw PortError(osError("the connection is gone", static_cast<DWORD>(::WSAGetLastError())));
    }
    return true;
}

// One address tried under the deadline; the connection, or a Winsock error code.
std::shared_ptr<Connection> connectTo(const ADDRINFOW& address, double deadline, const Cancel& cancel, int& error) {
    // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket.
    const SOCKET s = ::WSASocketW(address.ai_family, address.ai_socktype, address.ai_protocol, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        error = ::WSAGetLastError();
        return nullptr;
    }
    const WSAEVENT event = ::WSACreateEvent();
    if (event == WSA_INVALID_EVENT) {
        error = ::WSAGetLastError();
        ::closesocket(s);
        return nullptr;
    }
    auto connection = std::make_shared<Connection>(s, event, cancel);
    // Once this call succeeds, the socket is non-blocking, so the connect below returns
    // WSAEWOULDBLOCK while the attempt is still in progress.
    if (::WSAEventSelect(s, event, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
        error = ::WSAGetLastError();
        return nullptr;
    }
    if (::connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK) {
            error = ::WSAGetLastError();
            return nullptr;
        }
        // Events other than FD_CONNECT do not end the attempt, so the loop waits again under the
        // same deadline until FD_CONNECT arrives or time runs out.
        for (;;) {
            WSANETWORKEVENTS events{};
            if (!nextEvents(*connection, deadline, events)) {
                error = WSAETIMEDOUT;
                return nullptr;
            }
            if ((events.lNetworkEvents & FD_CONNECT) != 0) {
                // The outcome of the connect is read from the FD_CONNECT slot of iErrorCode: 0
                // means connected, anything else is the Winsock error.
                error = events.iErrorCode[FD_CONNECT_BIT];
                if (error != 0) {
                    return nullptr;
                }
                break;
            }
        }
    }
    const BOOL on = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
    return connection;
}

void sendAll(const Connection& connection, const Bytes& bytes, double deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const int n = ::send(connection.socket, reinterpret_cast<const char*>(bytes.data() + done),
                             static_cast<int>(bytes.size() - done), 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        const int error = ::WSAGetLastError();
        // When send returns 0, or fails with WSAEWOULDBLOCK, the code waits for the next network
        // event and then retries. Any event at all ends that wait, not only FD_WRITE.
        if (n == SOCKET_ERROR && error != WSAEWOULDBLOCK) {
            throw PortError(osError("the connection is gone, write failed", static_cast<DWORD>(error)),
                            PortFault::connectionLost, {});
        }
        WSANETWORKEVENTS events{};
        if (!nextEvents(connection, deadline, events)) {
            throw PortError("write timed out: the server takes no bytes");
        }
    }
}

// A cancellation is looked for before every receive, not only when it has to wait:
// a server that never stops sending would otherwise never let it be heard.
Bytes receive(const Connection& connection, double deadline) {
    Bytes bytes(16384);
    for (;;) {
        throwIfCancelled(connection.cancel);
        const int n =
            ::recv(connection.socket, reinterpret_cast<char*>(bytes.data()), static_cast<int>(bytes.size()), 0);
        if (n > 0) {
            bytes.resize(static_cast<std::size_t>(n));
            return bytes;
        }
        if (n == 0) {
            throw PortError("the server closed the connection", PortFault::connectionLost, {});
        }
        // This is reached only when recv returned SOCKET_ERROR, because both n > 0 and n == 0 have
        // already returned or thrown above.
        const int error = ::WSAGetLastError();
        if (error != WSAEWOULDBLOCK) {
            throw PortError(osError("the connection is gone, read failed", static_cast<DWORD>(error)),
                            PortFault::connectionLost, {});
        }
        WSANETWORKEVENTS events{};
        if (!nextEvents(connection, deadline, events)) {
            // On timeout this returns empty Bytes. Data is always at least one byte, so the caller
            // can tell the two apart.
            return {};
        }
    }
}

using Addresses = std::shared_ptr<ADDRINFOW>;
using Lookup = std::pair<int, Addresses>;  // GetAddrInfoW's status and what it found

Lookup query(const std::wstring& host, std::uint16_t port, int flags) {
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Unlike the POSIX lookup, this one also restricts the results to TCP by protocol.
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | flags;
    ADDRINFOW* list = nullptr;
    const int status = ::GetAddrInfoW(host.c_str(), std::to_wstring(port).c_str(), &hints, &list);
    // The deleter checks for null because a failed GetAddrInfoW leaves list null.
    return {status, Addresses(list, [](ADDRINFOW* a) {
                if (a != nullptr) {
                    ::FreeAddrInfoW(a);
                }
            })};
}

// An address is taken as it is. A name goes to the name servers on a thread
// of its own: one that hangs (an unanswered server) is abandoned at the deadline.
Addresses lookUp(const std::string& host, std::uint16_t port, double deadline, double bound,
                   const Cancel& cancel) {
    std::wstring wide;
    try {
        // wideFromUtf8 throws std::range_error on text it cannot convert. That is reported as an
        // unreachable host, like any other lookup failure.
        wide = wideFromUtf8(host);
    } catch (const std::range_error& error) {
        throw PortError(std::string("cannot find the host: ") + error.what(), PortFault::unreachable, {});
    }
    if (Lookup numeric = query(wide, port, AI_NUMERICHOST); numeric.first == 0) {
        return numeric.second;
    }
    const std::optional<Lookup> found =
        boundedCall([wide, port] { return query(wide, port, 0); }, systemClock(cancel), deadline);
    if (!found) {
        throw PortError("cannot find " + host + " within " + secondsText(bound) + " s", PortFault::unreachable, {});
    }
    if (found->first != 0) {
        // GetAddrInfoW returns a Winsock error code, so osError formats it like the other system
        // errors.
        throw PortError(osError("cannot find " + host, static_cast<DWORD>(found->first)), PortFault::unreachable, {});
    }
    return found->second;
}

}  // namespace

Stream connectTcp(const std::string& host, std::uint16_t port, const Cancel& cancel, double bound) {
    // The deadline is taken before Winsock starts, so startup time counts against the bound.
    const double deadline = monotonicNow() + bound;
    // Winsock has to be running before GetAddrInfoW in lookUp and before any socket is created.
    startWinsock();
    const Addresses addresses = lookUp(host, port, deadline, bound, cancel);
    int error = 0;
    for (const ADDRINFOW* address = addresses.get(); address != nullptr; address = address->ai_next) {
        if (auto connection = connectTo(*address, deadline, cancel, error)) {
            return Stream{
                [connection](const Bytes& bytes, double until) { sendAll(*connection, bytes, until); },
                [connection](double until) { return receive(*connection, until); },
            };
        }
    }
    // The error reported is the one from the last address tried. It is 0 when the lookup returned
    // no addresses.
    throw PortError(osError("cannot connect to " + host + " port " + std::to_string(port),
                            static_cast<DWORD>(error)), PortFault::unreachable, {});
}

std::vector<std::string> hostAddresses(const std::string& host, std::uint16_t port, const Cancel& cancel,
                                       double bound) {
    const Addresses addresses = lookUp(host, port, monotonicNow() + bound, bound, cancel);
    std::vector<std::string> found;
    for (const ADDRINFOW* address = addresses.get(); address != nullptr; address = address->ai_next) {
        // Each string holds ai_addrlen bytes of the socket address, so two names that resolve to
        // the same address give equal strings.
        found.emplace_back(reinterpret_cast<const char*>(address->ai_addr), address->ai_addrlen);
    }
    return found;
}

}  // namespace boardflash
