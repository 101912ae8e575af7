// Serial ports: 8 data bits, no parity, 1 stop bit, no flow control, 1 s read window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/port.h"

namespace boardflash {

inline constexpr double readWindow = 1.0;  // seconds one read may wait for its bytes

// The speed text must be a positive decimal integer that fits 32 bits.
// Throws PortError otherwise (an absent text included).
std::uint32_t parseBaud(const std::optional<std::string>& text);

// Checks the speed, then opens and locks the named port for this program alone.
// Without a name the port stays unopened: it is accepted here and every write
// or read on it fails. Throws PortError with the operating system's reason.
Port openSerialPort(const std::optional<std::string>& name, const std::optional<std::string>& baudText);

// Seconds the wire needs for n bytes at 10 bits a byte.
double wireTime(std::size_t n, std::uint32_t baud);

// How long writing and draining n bytes may take before the device counts as
// stuck: twice the wire time plus 8 s, so no device can hang the upload.
double writeAllowance(std::size_t n, std::uint32_t baud);

// What each platform provides: opens and locks the named port at a checked speed.
Port openNamedPort(const std::string& name, std::uint32_t baud);

}  // namespace boardflash
