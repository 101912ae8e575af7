// Facts of the serial wire that every kind of port keeps alike: how long one
// read may wait and how long bytes take to leave.
#pragma once

#include <cstddef>
#include <cstdint>

namespace boardflash {

inline constexpr double readWindow = 1.0;  // seconds one read may wait for its bytes

// Seconds the wire needs for n bytes at 10 bits a byte.
inline double wireTime(std::size_t n, std::uint32_t baud) {
    return static_cast<double>(n) * 10.0 / baud;
}

// How long writing and draining n bytes may take before the device counts as
// stuck: twice the wire time plus 8 s, so no device can hang the upload.
inline double writeAllowance(std::size_t n, std::uint32_t baud) {
    return 8.0 + 2.0 * wireTime(n, baud);
}

}  // namespace boardflash
