// SHA-256 in plain C++, for builds without the system's crypto; the others
// keep it to check theirs against. A plain value: copying it forks the hash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "digest/sha256.h"

namespace boardflash {

struct PortableSha256 {
    std::array<std::uint32_t, 8> h{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<std::uint8_t, 64> block{};  // bytes not yet compressed
    std::size_t filled = 0;                // of block
    std::uint64_t length = 0;              // bytes fed so far
};

void portableSha256Update(PortableSha256& state, std::span<const std::uint8_t> bytes);

// Finishes a copy: the state itself is left as it was.
Sha256Digest portableSha256Final(PortableSha256 state);

}  // namespace boardflash
