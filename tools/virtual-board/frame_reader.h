// Cuts the host's byte stream into frames, however the bytes were split
// across reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "virtual_board.h"

namespace vboard::detail {

inline constexpr std::uint8_t kIdentify = 0;
inline constexpr std::uint8_t kSize = 1;
inline constexpr std::uint8_t kBegin = 2;
inline constexpr std::uint8_t kEnd = 3;
inline constexpr std::uint8_t kFirstData = 4;  // 4..255 are data frames, the type counting round

inline constexpr std::size_t kMaxPayload = 4096;
inline constexpr std::size_t kFrameOverhead = 6;  // sync (2), length (2), type, check

class FrameReader {
public:
    void feed(const std::uint8_t* data, std::size_t size);
    // The next complete frame's raw bytes, or nullopt until more arrive.
    std::optional<std::vector<std::uint8_t>> next();
    void clear() { buffer_.clear(); }

private:
    std::vector<std::uint8_t> buffer_;
};

Frame decode(const std::vector<std::uint8_t>& raw);

}  // namespace vboard::detail
