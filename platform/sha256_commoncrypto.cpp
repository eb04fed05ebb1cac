// SHA-256 from CommonCrypto, macOS's own library, with code for the CPU it
// runs on.

#include <CommonCrypto/CommonDigest.h>

#include <algorithm>
#include <limits>

#include "platform/sha256.hpp"

namespace tovrel::platform {

struct Sha256::State {
  CC_SHA256_CTX context{};
};

Sha256::Sha256() : state_(std::make_unique<State>()) { CC_SHA256_Init(&state_->context); }

Sha256::~Sha256() = default;

void Sha256::add(std::string_view bytes) {
  // CommonCrypto counts a piece in a CC_LONG (32 bits): a larger one goes in parts.
  constexpr std::size_t kMostAtOnce = std::numeric_limits<CC_LONG>::max();
  while (!bytes.empty()) {
    const std::size_t part = std::min(bytes.size(), kMostAtOnce);
    CC_SHA256_Update(&state_->context, bytes.data(), static_cast<CC_LONG>(part));
    bytes.remove_prefix(part);
  }
}

Result<std::string> Sha256::hex() {
  unsigned char digest[CC_SHA256_DIGEST_LENGTH];
  CC_SHA256_Final(digest, &state_->context);
  return hex_text(digest, CC_SHA256_DIGEST_LENGTH);
}

}  // namespace tovrel::platform
