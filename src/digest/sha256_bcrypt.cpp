// The running hash on Windows' own crypto (CNG, bcrypt.dll, part of every
// Windows since Vista): nothing to ship beside the program.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <memory>
#include <string>

#include "digest/sha256.h"

namespace boardflash {

namespace {

// Short of memory is the only way SHA-256 fails here; anything else is a
// broken system, and says which status it got.
void check(NTSTATUS status, const char* what) {
    if (status == static_cast<NTSTATUS>(STATUS_NO_MEMORY)) {
        throw std::bad_alloc();
    }
    if (!BCRYPT_SUCCESS(status)) {
        throw std::runtime_error(std::string("the system's SHA-256 failed: ") + what + " returned status " +
                                 std::to_string(static_cast<unsigned long>(status)));
    }
}

// Opened once for the whole run; an algorithm handle serves any thread.
BCRYPT_ALG_HANDLE algorithm() {
    static const BCRYPT_ALG_HANDLE handle = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        check(::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0),
              "BCryptOpenAlgorithmProvider");
        return opened;
    }();
    return handle;
}

struct HashDestroy {
    void operator()(void* hash) const {
        ::BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(hash));
    }
};
// BCRYPT_HASH_HANDLE is a pointer to void.
using Hash = std::unique_ptr<void, HashDestroy>;

}  // namespace

struct Sha256::Engine {
    Hash hash;
};

Sha256::Sha256() : engine_(std::make_unique<Engine>()) {
    BCRYPT_HASH_HANDLE hash = nullptr;
    // No buffer given: the system keeps the hash's state itself.
    check(::BCryptCreateHash(algorithm(), &hash, nullptr, 0, nullptr, 0, 0), "BCryptCreateHash");
    engine_->hash.reset(hash);
}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void sha256Update(Sha256& state, std::span<const std::uint8_t> bytes) {
    // The length is a ULONG: 4 GiB at most per call.
    constexpr std::size_t most = 1u << 30;
    for (std::size_t at = 0; at < bytes.size(); at += most) {
        const std::size_t n = std::min(most, bytes.size() - at);
        check(::BCryptHashData(state.engine_->hash.get(), const_cast<PUCHAR>(bytes.data() + at),
                               static_cast<ULONG>(n), 0),
              "BCryptHashData");
    }
}

Sha256Digest sha256Final(const Sha256& state) {
    BCRYPT_HASH_HANDLE copy = nullptr;
    check(::BCryptDuplicateHash(state.engine_->hash.get(), &copy, nullptr, 0, 0), "BCryptDuplicateHash");
    const Hash owned(copy);
    Sha256Digest digest{};
    check(::BCryptFinishHash(copy, digest.data(), static_cast<ULONG>(digest.size()), 0), "BCryptFinishHash");
    return digest;
}

const char* sha256Implementation() {
    return "Windows CNG";
}

}  // namespace boardflash
