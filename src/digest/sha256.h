// SHA-256 (FIPS 180-4) over bytes fed in pieces: the image's fingerprint,
// read from a file or a stream as it goes by. The build picks the machine's
// own crypto where there is one (it uses the CPU's SHA instructions); the
// portable code of sha256_portable.h stands in elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace boardflash {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The running state: start with a new one, feed it, then read the digest.
// Owns what the system's crypto allocated for it.
class Sha256 {
public:
    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();

    struct Engine;  // each implementation's own

private:
    friend void sha256Update(Sha256& state, std::span<const std::uint8_t> bytes);
    friend Sha256Digest sha256Final(const Sha256& state);
    std::unique_ptr<Engine> engine_;
};

// Throws std::bad_alloc when the system's crypto has no memory for it.
void sha256Update(Sha256& state, std::span<const std::uint8_t> bytes);

// The digest of everything fed so far; the state goes on as it was.
Sha256Digest sha256Final(const Sha256& state);

// The digest of these bytes alone.
Sha256Digest sha256(std::span<const std::uint8_t> bytes);

// Which implementation this build hashes with, e.g. "portable".
const char* sha256Implementation();

// 64 lower-case hex digits, as sha256sum prints them.
std::string digestText(const Sha256Digest& digest);

}  // namespace boardflash
