// For systems without a copy inside the kernel or a file to copy into that
// has no name yet (macOS, and any POSIX system without a file of its own):
// the copy goes through a buffer, under a hidden name.

#include <cerrno>

#include "platform/move_posix.hpp"

namespace tovrel::platform {

Result<UniqueFd> create_unnamed(int folder) {
  (void)folder;
  return Error{ENOTSUP, {}};
}

Status link_unnamed(int file, int folder, const std::string& name) {
  (void)file;
  (void)folder;
  (void)name;
  return Error{ENOTSUP, {}};
}

Result<long long> kernel_copy(int source, int target, long long most) {
  (void)source;
  (void)target;
  (void)most;
  return Error{ENOTSUP, "no copy inside the kernel here"};
}

}  // namespace tovrel::platform
