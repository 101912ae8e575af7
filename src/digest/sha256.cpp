/*
 * One-shot hashing and hex text, built on the running Sha256 state.
 */
#include "digest/sha256.h"

namespace boardflash {

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256 state;
    sha256Update(state, bytes);
    return sha256Final(state);
}

std::string digestText(const Sha256Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest.size());
    for (const std::uint8_t byte : digest) {
        // High nibble first, so the byte 0x3A becomes "3a".
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

}  // namespace boardflash
