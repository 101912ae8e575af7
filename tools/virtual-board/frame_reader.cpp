#include "frame_reader.h"

namespace vboard::detail {

namespace {
constexpr std::uint8_t kSync0 = 0x55;
constexpr std::uint8_t kSync1 = 0xAA;
}  // namespace

void FrameReader::feed(const std::uint8_t* data, std::size_t size) {
    buffer_.insert(buffer_.end(), data, data + size);
}

std::optional<std::vector<std::uint8_t>> FrameReader::next() {
    for (;;) {
        // Skip noise up to the next sync; a lone trailing 0x55 may be the
        // first half of one, so it stays.
        auto sync = buffer_.begin();
        while (sync != buffer_.end() &&
               !(*sync == kSync0 && (sync + 1 == buffer_.end() || *(sync + 1) == kSync1))) {
            ++sync;
        }
        buffer_.erase(buffer_.begin(), sync);
        if (buffer_.size() < 4) return std::nullopt;

        const std::size_t length = (std::size_t{buffer_[2]} << 8) | buffer_[3];
        if (length > kMaxPayload) {
            // No frame is that long: this sync was noise, look past it.
            buffer_.erase(buffer_.begin());
            continue;
        }
        const std::size_t total = length + kFrameOverhead;
        if (buffer_.size() < total) return std::nullopt;

        std::vector<std::uint8_t> raw(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
        return raw;
    }
}

Frame decode(const std::vector<std::uint8_t>& raw) {
    Frame frame{raw[4], std::vector<std::uint8_t>(raw.begin() + 5, raw.end() - 1), false};
    std::uint8_t check = frame.type;
    for (std::uint8_t byte : frame.payload) check ^= byte;
    frame.checkOk = check == raw.back();
    return frame;
}

}  // namespace vboard::detail
