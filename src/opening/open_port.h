// A port name turned into an open Port: a local serial port, or one on
// another machine (rfc2217://HOST:PORT, socket://HOST:PORT). This is all that
// the transfer and the command line see of ports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "os/cancel.h"
#include "protocol/port.h"

namespace boardflash {

// The speed text must be a positive decimal integer that fits 32 bits.
// Throws PortError otherwise (an absent text included).
std::uint32_t parseBaud(const std::optional<std::string>& text);

// Checks the speed, then opens and locks the named port for this program alone.
// Without a name the port stays unopened: it is accepted here and every write
// or read on it fails. Throws PortError with the operating system's reason.
// Every wait on the port, the opening included, hears `cancel`.
Port openPort(const std::optional<std::string>& name, const std::optional<std::string>& baudText,
              const Cancel& cancel);

}  // namespace boardflash
