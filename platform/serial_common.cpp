/*
 * Checks the speed text, estimates how long bytes take on the line, and opens either a named port
 * or one that fails on every use. openSerialPort parses the speed before it looks at the name, so
 * a bad speed is reported even when no port was given.
 */
#include <cstdint>
#include <optional>
#include <string>

#include "platform/serial.h"

namespace boardflash {

std::uint32_t parseBaud(const std::optional<std::string>& text) {
    if (!text || text->empty()) {
        throw PortError("no speed given");
    }
    std::uint64_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') {
            throw PortError("speed is not a decimal number: " + *text);
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so the value never outgrows 64 bits: "4294967296" fails at
        // its last digit.
        if (value > UINT32_MAX) {
            throw PortError("speed out of range: " + *text);
        }
    }
    if (value == 0) {
        throw PortError("speed must be positive: " + *text);
    }
    return static_cast<std::uint32_t>(value);
}

double wireTime(std::size_t n, std::uint32_t baud) {
    // Ten bits per byte (start, eight data, stop): 100 bytes at 115200 take about 8.7 ms.
    return static_cast<double>(n) * 10.0 / baud;
}

double writeAllowance(std::size_t n, std::uint32_t baud) {
    return 8.0 + 2.0 * wireTime(n, baud);
}

namespace {

// A port that was never named: every write or read on it fails.
Port unopenedPort() {
    const auto fail = [] { throw PortError("no port given"); };
    return Port{
        [fail](const Bytes&) { fail(); },
        [fail](std::size_t) -> Bytes {
            fail();
            return {};
        },
    };
}

}  // namespace

Port openSerialPort(const std::optional<std::string>& name, const std::optional<std::string>& baudText) {
    const std::uint32_t baud = parseBaud(baudText);
    if (!name) {
        return unopenedPort();
    }
    return openNamedPort(*name, baud);
}

}  // namespace boardflash
