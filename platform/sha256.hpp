#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tovrel::platform {

// SHA-256 as the system's own library makes it (libcrypto, CNG,
// CommonCrypto), with the CPU's SHA instructions where it has them, fed piece
// by piece: what the record gives of each held file, and what a release
// ticket names a file by. One hash per object, on one thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void add(std::string_view bytes);
  // The digest in lower-case hexadecimal; or why the library could not make
  // it (then every piece since that failure went unhashed). The hash is done
  // with then.
  Result<std::string> hex();

 private:
  struct State;  // the library's own, in each system's file
  std::unique_ptr<State> state_;
};

// A digest's bytes in lower-case hexadecimal, as each system's file gives it.
inline std::string hex_text(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (std::size_t at = 0; at < size; ++at) {
    text.push_back(digits[bytes[at] >> 4]);
    text.push_back(digits[bytes[at] & 0xf]);
  }
  return text;
}

}  // namespace tovrel::platform
