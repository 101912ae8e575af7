// The running hash on the portable code: the build has no system crypto.
#include "digest/sha256.h"
#include "digest/sha256_portable.h"

namespace boardflash {

struct Sha256::Engine {
    PortableSha256 state;
};

Sha256::Sha256() : engine_(std::make_unique<Engine>()) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void sha256Update(Sha256& state, std::span<const std::uint8_t> bytes) {
    portableSha256Update(state.engine_->state, bytes);
}

Sha256Digest sha256Final(const Sha256& state) {
    return portableSha256Final(state.engine_->state);
}

const char* sha256Implementation() {
    return "portable";
}

}  // namespace boardflash
