#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovrel {

// SHA-256 (FIPS 180-4), fed piece by piece: what the record gives of each
// held file, so that a file can be told apart from another of its name.
class Sha256 {
 public:
  Sha256();
  void add(std::string_view bytes);
  // The digest in lower-case hexadecimal; the hash is done with then.
  std::string hex();

 private:
  void block(const unsigned char* data);

  std::array<std::uint32_t, 8> state_;
  std::array<unsigned char, 64> pending_{};
  std::size_t pending_size_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace tovrel
