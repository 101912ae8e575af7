// The running hash on libcrypto (from its static library, see
// src/CMakeLists.txt), which picks the CPU's SHA instructions where it has
// them. Its digest functions proper rather than EVP: EVP's first use sets up
// the library's providers and reads its configuration, about 2 MiB more of
// every run's memory for the same code.
#define OPENSSL_SUPPRESS_DEPRECATED  // the digest functions are kept, marked deprecated, in OpenSSL 3
#include <openssl/sha.h>

#include "digest/sha256.h"

namespace boardflash {

struct Sha256::Engine {
    SHA256_CTX context{};
};

// These calls fail only for a null context, which they are never given.
Sha256::Sha256() : engine_(std::make_unique<Engine>()) {
    SHA256_Init(&engine_->context);
}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void sha256Update(Sha256& state, std::span<const std::uint8_t> bytes) {
    SHA256_Update(&state.engine_->context, bytes.data(), bytes.size());
}

Sha256Digest sha256Final(const Sha256& state) {
    SHA256_CTX copy = state.engine_->context;  // a plain struct: the running state goes on
    Sha256Digest digest{};
    SHA256_Final(digest.data(), &copy);
    return digest;
}

const char* sha256Implementation() {
    return "libcrypto";
}

}  // namespace boardflash
