// The fuzzer's bytes read front to back, so that a seed can be written by
// hand: a byte, a number in a range, a run of bytes. Past the end every read
// gives zeros and nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/port.h"

namespace boardflash::fuzzing {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

    bool empty() const { return rest_.empty(); }
    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        const std::uint8_t b = rest_.front();
        rest_ = rest_.subspan(1);
        return b;
    }
    // Two bytes, high first.
    std::uint16_t word() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
    Bytes bytes(std::size_t n) {
        n = std::min(n, rest_.size());
        Bytes out(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(n));
        rest_ = rest_.subspan(n);
        return out;
    }

private:
    std::span<const std::uint8_t> rest_;
};

}  // namespace boardflash::fuzzing
