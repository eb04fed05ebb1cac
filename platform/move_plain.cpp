// For systems without a copy inside the kernel or a file to copy into that
// has no name yet (macOS, and any POSIX system without a file of its own):
// the copy goes through a buffer, under a hidden name.

#include <cerrno>

#include "platform/move_posix.hpp"

namespace tovrel::platform {

int create_unnamed(int folder) {
  (void)folder;
  errno = ENOTSUP;
  return -1;
}

int link_unnamed(int file, int folder, const std::string& name) {
  (void)file;
  (void)folder;
  (void)name;
  return ENOTSUP;
}

std::optional<long long> kernel_copy(int source, int target, long long most) {
  (void)source;
  (void)target;
  (void)most;
  return std::nullopt;
}

}  // namespace tovrel::platform
