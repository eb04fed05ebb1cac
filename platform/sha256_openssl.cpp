// SHA-256 from libcrypto (OpenSSL's EVP interface), which chooses at run time
// the code for the CPU it runs on: its SHA instructions where it has them.

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>

#include "platform/sha256.hpp"

namespace tovrel::platform {

namespace {

struct FreeContext {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// `what` failed, with libcrypto's own words for why, from this thread's
// error queue (emptied, so that a later failure is not blamed on this one).
Error library_error(const char* what) {
  const unsigned long code = ERR_get_error();
  char reason[256] = "";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  return Error{EIO,
               std::string("libcrypto: ") + what + (code != 0 ? std::string(": ") + reason : "")};
}

}  // namespace

struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, FreeContext> context{EVP_MD_CTX_new()};
  Error failure;  // the first one; number 0 while there is none
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!state_->context) {
    state_->failure = Error{ENOMEM, "libcrypto: no room for a digest"};
  } else if (EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1) {
    state_->failure = library_error("SHA-256 cannot be made");
  }
}

Sha256::~Sha256() = default;

void Sha256::add(std::string_view bytes) {
  if (state_->failure.number != 0 || bytes.empty()) return;
  if (EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()) != 1) {
    state_->failure = library_error("hashing failed");
  }
}

Result<std::string> Sha256::hex() {
  if (state_->failure.number != 0) return state_->failure;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(state_->context.get(), digest, &size) != 1) {
    return library_error("hashing failed");
  }
  return hex_text(digest, size);
}

}  // namespace tovrel::platform
