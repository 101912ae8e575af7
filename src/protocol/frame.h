// Frames from host to board: 55 AA, big-endian length, type, payload, check byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/port.h"

namespace boardflash {

inline constexpr std::uint8_t typeIdentify = 0;
inline constexpr std::uint8_t typeSize = 1;
inline constexpr std::uint8_t typeBegin = 2;
inline constexpr std::uint8_t typeEnd = 3;
inline constexpr std::uint8_t firstDataType = 4;

// The check byte is the type XORed with every payload byte; sync bytes and the
// length field are not covered. Only the low 16 bits of length are sent.
Bytes packet(std::span<const std::uint8_t> payload, std::size_t length, std::uint8_t type);

}  // namespace boardflash
