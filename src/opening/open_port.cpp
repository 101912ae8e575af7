/*
 * Turns the --port and --baud texts into a Port. The speed is parsed first, so a bad speed fails
 * even without a port. The name is then tried as the remote, USB and slot forms in that order, and
 * anything else is opened as a device name. No name gives a port that throws only when used.
 */
#include "opening/open_port.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "net/remote_name.h"
#include "net/remote_port.h"
#include "opening/slot_name.h"
#include "os/clock.h"
#include "os/socket.h"
#include "serial/serial.h"
#include "serial/ports.h"
#include "serial/usb_identity.h"

namespace boardflash {

std::uint32_t parseBaud(const std::optional<std::string>& text) {
    if (!text || text->empty()) {
        throw PortError("no speed given (--baud)", PortFault::badSpeed, {});
    }
    std::uint64_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') {
            throw PortError("speed is not a decimal number: " + *text, PortFault::badSpeed, {});
        }
        // This is checked after each digit, so the 64-bit sum never overflows: at most 4294967295
        // * 10 + 9 before the check. Leading zeros are accepted.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) {
            throw PortError("speed out of range: " + *text, PortFault::badSpeed, {});
        }
    }
    if (value == 0) {
        throw PortError("speed must be positive: " + *text, PortFault::badSpeed, {});
    }
    return static_cast<std::uint32_t>(value);
}

namespace {

// A port that was never named: every write or read on it fails.
Port unopenedPort() {
    const auto fail = [] { throw PortError("no port given (--port)", PortFault::notGiven, {}); };
    return Port{
        [fail](const Bytes&) { fail(); },
        [fail](std::size_t) -> Bytes {
            // Unreachable, since fail always throws; the return satisfies the lambda's declared
            // result.
            fail();
            return {};
        },
        [fail]() -> Bytes {
            fail();
            return {};
        },
    };
}

// A serial port on another machine, shared over TCP.
Port openRemotePort(const RemoteName& remote, std::uint32_t baud, const Cancel& cancel) {
    const RemoteOptions& options = remote.options;
    // The timeout option bounds the connect here and, for rfc2217, each negotiation answer. The
    // raw form takes only the connect bound from it.
    Stream stream = connectTcp(remote.host, remote.port, cancel, options.timeout.value_or(connectBound));
    const auto now = systemClock(cancel).now;
    return remote.kind == RemoteName::Kind::rfc2217
               ? rfc2217Port(std::move(stream), now, baud, {options.timeout, options.ignoreSetControl})
               : rawPort(std::move(stream), now, baud);
}

}  // namespace

Port openPort(const std::optional<std::string>& name, const std::optional<std::string>& baudText,
              const Cancel& cancel) {
    const std::uint32_t baud = parseBaud(baudText);
    if (!name) {
        return unopenedPort();
    }
    if (const std::optional<RemoteName> remote = parseRemoteName(*name)) {
        return openRemotePort(*remote, baud, cancel);
    }
    if (isUsbName(*name)) {
        return openNamedPort(resolveUsbPort(presentPorts(), *name).device, baud, cancel);
    }
    if (isSlotName(*name)) {
        return openNamedPort(resolveSlotPort(presentPorts(), *name).device, baud, cancel);
    }
    return openNamedPort(*name, baud, cancel);
}

}  // namespace boardflash
