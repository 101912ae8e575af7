// The narrow seam between the frame protocol and the machine it runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace boardflash {

using Bytes = std::vector<std::uint8_t>;

// An open serial line as the protocol sees it.
struct Port {
    // Writes the whole byte sequence and returns once it has left the host.
    std::function<void(const Bytes&)> write;
    // Returns up to n bytes: as soon as n have arrived, or when the read window
    // closes with whatever came (possibly nothing).
    std::function<Bytes(std::size_t n)> read;
    // Drops every byte that arrived and was not read yet: nothing that came
    // before a frame went out can be its answer. Returns the bytes dropped
    // where the port sees them (a remote port); a serial driver drops its
    // queue unseen. Empty: nothing to drop.
    std::function<Bytes()> discard;
};

// Time as the waits see it: a monotonic reading in seconds and a pause.
struct Clock {
    std::function<double()> now;
    std::function<void(double seconds)> sleep;
};

// The board did not answer within the reply deadline.
struct ReplyTimeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What kind of trouble a port had, where the program can suggest a fix.
// notFound also covers a port chosen by what it is (a USB identity) that no
// port present matches; ambiguous is such a choice that several ports match.
// notTelnet: a remote server that never answered telnet; noComPort: one that
// refused the com port option; connectionLost: the server closed or reset
// the connection. notGiven: no port name at all; unreachable: the server's
// name could not be looked up or no connection came about; negotiation: the
// server did not set its port up as asked; gone: a local device that went
// away (unplugged, its pseudo-terminal closed); badName: a name not of its
// form (a malformed usb: identity, a remote name without HOST:PORT, an
// unknown or bad option), which no second try can mend.
enum class PortFault {
    other, notFound, accessDenied, inUse, badSpeed, notTelnet, noComPort, connectionLost, ambiguous,
    notGiven, unreachable, negotiation, gone, badName,
};

// The port could not be opened, configured, written or read; what() holds the
// operating system's reason.
struct PortError : std::runtime_error {
    using std::runtime_error::runtime_error;
    PortError(const std::string& what, PortFault kind, std::string portName,
              std::vector<std::string> candidateNames = {})
        : std::runtime_error(what), fault(kind), port(std::move(portName)), candidates(std::move(candidateNames)) {}
    PortFault fault = PortFault::other;
    std::string port;  // the name as given, when the fault concerns a named port
    std::vector<std::string> candidates;  // for an ambiguous name: the ports it fits
};

// The user pressed Ctrl-C while the program was waiting; `signal` names what
// came ("ctrl_c", "terminate", "hang_up", ...), empty where nothing tells.
struct Interrupted : std::runtime_error {
    explicit Interrupted(const std::string& what, std::string signalName = {})
        : std::runtime_error(what), signal(std::move(signalName)) {}
    std::string signal;
};

}  // namespace boardflash
