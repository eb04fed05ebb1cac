// SHA-256 from CNG (bcrypt.dll), Windows' own cryptography, with code for
// the CPU it runs on.

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "platform/sha256.hpp"

namespace tovrel::platform {

namespace {

constexpr ULONG kDigestSize = 32;

Error cng_error(const char* what, NTSTATUS status) {
  char code[16] = "";
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
  return Error{EIO, std::string("CNG: ") + what + " (" + code + ")"};
}

}  // namespace

struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  Error failure;  // the first one; number 0 while there is none

  ~State() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
    if (algorithm != nullptr) ::BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  NTSTATUS status =
      ::BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) {
    state_->algorithm = nullptr;
    state_->failure = cng_error("SHA-256 is not offered", status);
    return;
  }
  // The hash object's memory is CNG's own to keep (Windows 7 and later).
  status = ::BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) {
    state_->hash = nullptr;
    state_->failure = cng_error("SHA-256 cannot be made", status);
  }
}

Sha256::~Sha256() = default;

void Sha256::add(std::string_view bytes) {
  // CNG counts a piece in a ULONG: a larger one goes in parts.
  constexpr std::size_t kMostAtOnce = std::numeric_limits<ULONG>::max();
  while (state_->failure.number == 0 && !bytes.empty()) {
    const std::size_t part = std::min(bytes.size(), kMostAtOnce);
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
    const NTSTATUS status = ::BCryptHashData(state_->hash, data, static_cast<ULONG>(part), 0);
    if (!BCRYPT_SUCCESS(status)) state_->failure = cng_error("hashing failed", status);
    bytes.remove_prefix(part);
  }
}

Result<std::string> Sha256::hex() {
  if (state_->failure.number != 0) return state_->failure;
  UCHAR digest[kDigestSize];
  const NTSTATUS status = ::BCryptFinishHash(state_->hash, digest, kDigestSize, 0);
  if (!BCRYPT_SUCCESS(status)) return cng_error("hashing failed", status);
  return hex_text(digest, kDigestSize);
}

}  // namespace tovrel::platform
