// The running hash on the system's libcrypto, which picks the CPU's SHA
// instructions where it has them.
#include <openssl/evp.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "digest/sha256.h"

namespace boardflash {

namespace {

struct ContextFree {
    void operator()(EVP_MD_CTX* context) const {
        EVP_MD_CTX_free(context);
    }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

Context newContext() {
    Context context(EVP_MD_CTX_new());
    if (!context) {
        throw std::bad_alloc();
    }
    return context;
}

// Short of memory, the library's only way to fail at SHA-256.
void check(int ok) {
    if (ok != 1) {
        throw std::bad_alloc();
    }
}

}  // namespace

struct Sha256::Engine {
    Context context = newContext();
};

Sha256::Sha256() : engine_(std::make_unique<Engine>()) {
    check(EVP_DigestInit_ex(engine_->context.get(), EVP_sha256(), nullptr));
}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void sha256Update(Sha256& state, std::span<const std::uint8_t> bytes) {
    check(EVP_DigestUpdate(state.engine_->context.get(), bytes.data(), bytes.size()));
}

Sha256Digest sha256Final(const Sha256& state) {
    const Context copy = newContext();
    check(EVP_MD_CTX_copy_ex(copy.get(), state.engine_->context.get()));
    Sha256Digest digest{};
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(copy.get(), digest.data(), &length));
    if (length != digest.size()) {
        throw std::logic_error("libcrypto gave a SHA-256 of " + std::to_string(length) + " bytes");
    }
    return digest;
}

const char* sha256Implementation() {
    return "libcrypto";
}

}  // namespace boardflash
