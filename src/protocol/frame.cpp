/*
 * Builds one host-to-board frame as a new byte vector, with five header bytes before the payload
 * and one check byte after it.
 */
#include "protocol/frame.h"

namespace boardflash {

Bytes packet(std::span<const std::uint8_t> payload, std::size_t length, std::uint8_t type) {
    Bytes frame;
    frame.reserve(payload.size() + 6);
    frame.push_back(0x55);
    frame.push_back(0xAA);
    // The length comes from the caller, not from payload.size(), and is written high byte first:
    // 300 goes out as 01 2C.
    frame.push_back(static_cast<std::uint8_t>(length >> 8));
    frame.push_back(static_cast<std::uint8_t>(length));
    frame.push_back(type);
    frame.insert(frame.end(), payload.begin(), payload.end());
    std::uint8_t packetCs = type;
    for (std::uint8_t byte : payload) {
        packetCs ^= byte;
    }
    frame.push_back(packetCs);
    return frame;
}

}  // namespace boardflash
