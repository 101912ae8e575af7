/*
 * Builds the com port option's requests for the serial settings and checks the server's
 * acknowledgements against them. A differing value becomes a readable PortError.
 */
#include "net/rfc2217.h"

namespace boardflash::rfc2217 {

namespace {

std::string hexText(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

std::string shown(const Setting& setting, const Bytes& value) {
    if (setting.code == setBaudrate && value.size() == 4) {
        // The speed is sent big-endian, so 115200 travels as 00 01 c2 00 and is shown as "115200".
        // Any other value shows as hex, such as 0x08.
        const std::uint32_t baud = std::uint32_t{value[0]} << 24 | std::uint32_t{value[1]} << 16 |
                                   std::uint32_t{value[2]} << 8 | value[3];
        return std::to_string(baud);
    }
    return "0x" + hexText(value);
}

}  // namespace

std::vector<Setting> portSettings(std::uint32_t baud) {
    const Bytes speed{
        static_cast<std::uint8_t>(baud >> 24),
        static_cast<std::uint8_t>(baud >> 16),
        static_cast<std::uint8_t>(baud >> 8),
        static_cast<std::uint8_t>(baud),
    };
    // The purge comes last, where the negotiation takes it off the list and sends it only once the
    // other settings are acknowledged.
    return {
        {setBaudrate, speed, "speed"},
        {setDatasize, {8}, "data bits"},
        {setParity, {1}, "parity"},        // 1: none
        {setStopsize, {1}, "stop bits"},   // 1: one
        {setControl, {1}, "flow control"},  // 1: none
        {purgeData, {3}, "purge"},          // 3: both directions
    };
}

Bytes request(const Setting& setting) {
    Bytes payload{setting.code};
    payload.insert(payload.end(), setting.value.begin(), setting.value.end());
    return telnet::subnegotiation(telnet::optComPort, payload);
}

bool acknowledges(const telnet::Command& command, const Setting& setting) {
    // The server's code is the request's code plus serverOffset, so a speed request (1) is
    // acknowledged by 101.
    if (command.verb != telnet::sb || command.option != telnet::optComPort || command.payload.empty() ||
        command.payload[0] != setting.code + serverOffset) {
        return false;
    }
    const Bytes value(command.payload.begin() + 1, command.payload.end());
    // An acknowledgement of the right request with another value throws instead of returning
    // false.
    if (value != setting.value) {
        throw PortError(std::string("the server set its port's ") + setting.what + " to " + shown(setting, value) +
                        " instead of " + shown(setting, setting.value),
                        PortFault::negotiation, {});
    }
    return true;
}

}  // namespace boardflash::rfc2217
