// SHA-256 (FIPS 180-4) over bytes, fed in pieces: the image's fingerprint.
// Written here rather than taken from a crypto library because the static
// Windows build has none to link; speed is not its point (see bench/).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace boardflash {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The running state: start with a default one, feed it, then finish a copy.
struct Sha256 {
    std::array<std::uint32_t, 8> h{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<std::uint8_t, 64> block{};  // bytes not yet compressed
    std::size_t filled = 0;                // of block
    std::uint64_t length = 0;              // bytes fed so far
};

void sha256Update(Sha256& state, std::span<const std::uint8_t> bytes);

// The digest of everything fed; the state itself is left as it was.
Sha256Digest sha256Final(Sha256 state);

// The digest of these bytes alone.
Sha256Digest sha256(std::span<const std::uint8_t> bytes);

// 64 lower-case hex digits, as sha256sum prints them.
std::string digestText(const Sha256Digest& digest);

}  // namespace boardflash
