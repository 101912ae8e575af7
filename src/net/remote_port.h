// Ports on other machines: a serial port shared over TCP by a server such as
// ser2net, either as raw bytes or through telnet with the com port option,
// which also sets the server's serial port up.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "os/stream.h"
#include "protocol/port.h"

namespace boardflash {

// Seconds a server may take to agree to the com port option and acknowledge
// the port's settings.
inline constexpr double negotiationBound = 5.0;

// The stream's bytes as they are, in reads of the serial ports' window.
Port rawPort(Stream stream, std::function<double()> now, std::uint32_t baud);

// How patient the negotiation is, and with what.
struct Negotiation {
    // Seconds each answer may take on its own; without it the whole
    // negotiation has negotiationBound.
    std::optional<double> answerBound;
    // Control-line settings (flow control) are sent but their acknowledgement
    // is neither awaited nor checked: some servers never send it, or send it
    // with another value.
    bool ignoreControlAnswers = false;
};

// Negotiates binary data, no go-ahead and the com port option, sets the
// server's port to the speed with 8 data bits, no parity, 1 stop bit and no
// flow control, and purges its buffers; whatever came before the purge was
// acknowledged (a banner, say) is dropped. Throws PortError when the server
// refuses or does not answer within the bounds.
Port rfc2217Port(Stream stream, std::function<double()> now, std::uint32_t baud, Negotiation negotiation = {});

}  // namespace boardflash
