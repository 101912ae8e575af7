// Ports on other machines: a serial port shared over TCP by a server such as
// ser2net, either as raw bytes or through telnet with the com port option,
// which also sets the server's serial port up.
#pragma once

#include <cstdint>
#include <functional>

#include "protocol/port.h"

namespace boardflash {

// A connected byte stream, as the remote ports stand on it. Deadlines are
// readings of the monotonic clock.
struct Stream {
    // Sends every byte before the deadline. Throws PortError when it cannot,
    // or when the connection is gone.
    std::function<void(const Bytes& bytes, double deadline)> send;
    // Returns what has arrived, waiting until the deadline for at least one
    // byte; once the deadline has passed, only what is there, without
    // waiting. Every call looks for Ctrl-C (Interrupted) first, whether or
    // not bytes wait. Throws PortError when the connection was closed or
    // reset: the device is gone.
    std::function<Bytes(double deadline)> receive;
};

// Seconds a server may take to agree to the com port option and acknowledge
// the port's settings.
inline constexpr double negotiationBound = 5.0;

// The stream's bytes as they are, in reads of the serial ports' window.
Port rawPort(Stream stream, std::function<double()> now, std::uint32_t baud);

// Negotiates binary data, no go-ahead and the com port option, sets the
// server's port to the speed with 8 data bits, no parity, 1 stop bit and no
// flow control, and purges its buffers; whatever came before the purge was
// acknowledged (a banner, say) is dropped. Throws PortError when the server
// refuses or does not answer within negotiationBound.
Port rfc2217Port(Stream stream, std::function<double()> now, std::uint32_t baud);

}  // namespace boardflash
