// SHA-256 from libcrypto (OpenSSL), loaded by the first hash of the process:
// a guard that holds nothing maps none of it. Its low-level SHA256_* calls
// run the same code for the CPU as its EVP interface (the SHA instructions
// where it has them), without the providers, method stores and error
// strings EVP sets up at its first use: 1.4 MiB less resident once a file
// is held, at the same speed (bench/README.md). They are deprecated in
// OpenSSL 3, not gone: every 3.x exports them, and a libcrypto of another
// ABI has another name, which is then one clear "cannot be loaded".

#include <dlfcn.h>
#include <openssl/sha.h>  // SHA256_CTX and the digest's size; the calls are found by name

#include <cerrno>
#include <cstddef>

#include "platform/sha256.hpp"

namespace tovrel::platform {

namespace {

// The names libcrypto 3 goes by: Linux's, then FreeBSD's.
constexpr const char* kLibraryNames[] = {"libcrypto.so.3", "libcrypto.so.30"};

struct Library {
  int (*init)(SHA256_CTX*) = nullptr;
  int (*update)(SHA256_CTX*, const void*, std::size_t) = nullptr;
  int (*final)(unsigned char*, SHA256_CTX*) = nullptr;
  Error missing;  // why it cannot be used; number 0 when it can

  static Library load() {
    Library library;
    void* handle = nullptr;
    std::string why;
    for (const char* name : kLibraryNames) {
      handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (handle != nullptr) break;
      const char* said = ::dlerror();
      if (why.empty() && said != nullptr) why = said;
    }
    if (handle == nullptr) {
      library.missing = Error{ENOENT, "libcrypto cannot be loaded: " + why};
      return library;
    }
    // Never closed: it stays for the process, as a library linked in would.
    library.init = reinterpret_cast<decltype(init)>(::dlsym(handle, "SHA256_Init"));
    library.update = reinterpret_cast<decltype(update)>(::dlsym(handle, "SHA256_Update"));
    library.final = reinterpret_cast<decltype(final)>(::dlsym(handle, "SHA256_Final"));
    if (library.init == nullptr || library.update == nullptr || library.final == nullptr) {
      library.missing =
          Error{ENOENT, "libcrypto has no SHA256_Init, SHA256_Update or SHA256_Final"};
    }
    return library;
  }
};

// The process's libcrypto, loaded once by whichever hash comes first, on any
// thread, and shared by all: the calls keep their state in each context.
const Library& library() {
  static const Library loaded = Library::load();
  return loaded;
}

}  // namespace

struct Sha256::State {
  SHA256_CTX context{};
  Error failure;  // the first one; number 0 while there is none
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  const Library& crypto = library();
  if (crypto.missing.number != 0) {
    state_->failure = crypto.missing;
  } else if (crypto.init(&state_->context) != 1) {
    state_->failure = Error{EIO, "libcrypto: SHA-256 cannot be made"};
  }
}

Sha256::~Sha256() = default;

void Sha256::add(std::string_view bytes) {
  if (state_->failure.number != 0 || bytes.empty()) return;
  if (library().update(&state_->context, bytes.data(), bytes.size()) != 1) {
    state_->failure = Error{EIO, "libcrypto: hashing failed"};
  }
}

Result<std::string> Sha256::hex() {
  if (state_->failure.number != 0) return state_->failure;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (library().final(digest, &state_->context) != 1)
    return Error{EIO, "libcrypto: hashing failed"};
  return hex_text(digest, sizeof digest);
}

}  // namespace tovrel::platform
