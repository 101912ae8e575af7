// The com port option of telnet: how this end asks the server to set up its
// serial port, and how the server's acknowledgements are read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/telnet.h"

namespace boardflash::rfc2217 {

// Command codes from this end; the server answers each with its code plus 100.
constexpr std::uint8_t setBaudrate = 1;
constexpr std::uint8_t setDatasize = 2;
constexpr std::uint8_t setParity = 3;
constexpr std::uint8_t setStopsize = 4;
constexpr std::uint8_t setControl = 5;
constexpr std::uint8_t purgeData = 12;
constexpr std::uint8_t serverOffset = 100;

// One request and the value its acknowledgement must carry.
struct Setting {
    std::uint8_t code;
    Bytes value;
    const char* what;  // for the failure when the server sets something else
};

// 8 data bits, no parity, 1 stop bit and no flow control at the given speed,
// then the purge of the server's buffers in both directions. The modem lines
// are left alone.
std::vector<Setting> portSettings(std::uint32_t baud);

// The subnegotiation that asks for one setting.
Bytes request(const Setting& setting);

// Whether a subnegotiation from the server acknowledges `setting`; throws
// PortError when it answers the same request with another value.
bool acknowledges(const telnet::Command& command, const Setting& setting);

}  // namespace boardflash::rfc2217
