// Systems whose extended attributes are read another way (the BSDs, macOS):
// nothing is known of where a download came from, and a copy keeps only its
// contents, mode and times.

#include "platform/attributes.hpp"

namespace tovrel::platform {

std::optional<std::string> download_origin(const Place& file) {
  (void)file;
  return std::nullopt;
}

void copy_attributes(std::intptr_t source, std::intptr_t target) {
  (void)source;
  (void)target;
}

}  // namespace tovrel::platform
