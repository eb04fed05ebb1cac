// For systems with neither a copy inside the kernel nor a way to see or keep
// out writers (macOS, and any POSIX system without a file of its own): the
// copy goes through a buffer, and a file written to a moment ago is waited for.

#include "platform/move_posix.hpp"

namespace tovrel::platform {

std::optional<bool> kernel_copy(int source, int target) {
  (void)source;
  (void)target;
  return std::nullopt;
}

bool wait_for_writers(int fd) { return wait_until_quiet(fd); }

}  // namespace tovrel::platform
