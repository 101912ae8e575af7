/*
 * Portable SHA-256. portableSha256Update buffers bytes into 64-byte blocks and compresses each
 * full block into the eight state words. portableSha256Final pads a copy of the state and reads
 * the digest out of its words. Because the state is a plain value, finishing a copy leaves the
 * running hash as it was.
 */
#include "digest/sha256_portable.h"

#include <algorithm>
#include <bit>

namespace boardflash {

namespace {

constexpr std::array<std::uint32_t, 64> roundConstants{
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Four bytes read as one word, most significant first.
std::uint32_t bigEndian(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

// One 64-byte block into the state.
void compress(std::array<std::uint32_t, 8>& h, const std::uint8_t* block) {
    // The message schedule: 16 words read from the block, then 48 more, each built from four
    // earlier ones.
    std::array<std::uint32_t, 64> w{};
    for (std::size_t i = 0; i < 16; ++i) {
        w[i] = bigEndian(block + 4 * i);
    }
    for (std::size_t i = 16; i < 64; ++i) {
        const std::uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // k holds the eighth working value, from h[7]; each round shifts the eight values down by one
    // place.
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (std::size_t i = 0; i < 64; ++i) {
        const std::uint32_t t1 = k + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                                 roundConstants[i] + w[i];
        const std::uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
}

}  // namespace

void portableSha256Update(PortableSha256& state, std::span<const std::uint8_t> bytes) {
    state.length += bytes.size();
    std::size_t at = 0;
    // A partial block is topped up first. For example, with 10 bytes held and 100 fed, 54 bytes
    // complete the block, it is compressed, and the last 46 become the new partial block. With
    // only 20 fed, 30 bytes are held and nothing is compressed.
    if (state.filled > 0) {
        const std::size_t take = std::min(bytes.size(), state.block.size() - state.filled);
        std::copy_n(bytes.begin(), take, state.block.begin() + static_cast<std::ptrdiff_t>(state.filled));
        state.filled += take;
        at = take;
        if (state.filled < state.block.size()) {
            return;
        }
        compress(state.h, state.block.data());
        state.filled = 0;
    }
    // Whole blocks straight from the input, without a copy.
    for (; bytes.size() - at >= 64; at += 64) {
        compress(state.h, bytes.data() + at);
    }
    // What is left, under 64 bytes, starts the block again from its first byte.
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(), state.block.begin());
    state.filled = bytes.size() - at;
}

Sha256Digest portableSha256Final(PortableSha256 state) {
    // 0x80, zeros up to 56 bytes into a block, then the length in bits, big-endian.
    const std::uint64_t bits = state.length * 8;
    std::array<std::uint8_t, 72> tail{0x80};
    // The tail ends the data on a block boundary. With 3 bytes held, 52 zeros give 3 + 1 + 52 + 8
    // = 64; with 60 held, 59 zeros give 60 + 68 = 128.
    const std::size_t zeros = (state.filled < 56 ? 56 : 120) - state.filled - 1;
    for (std::size_t i = 0; i < 8; ++i) {
        tail[1 + zeros + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    }
    portableSha256Update(state, std::span(tail.data(), 1 + zeros + 8));
    Sha256Digest digest{};
    // Each state word goes out big-endian, so h[0] gives digest bytes 0 to 3.
    for (std::size_t i = 0; i < 8; ++i) {
        for (std::size_t j = 0; j < 4; ++j) {
            digest[4 * i + j] = static_cast<std::uint8_t>(state.h[i] >> (24 - 8 * j));
        }
    }
    return digest;
}

}  // namespace boardflash
