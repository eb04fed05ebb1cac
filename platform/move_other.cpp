// Any POSIX system without a file of its own: no rename that refuses to
// replace (the move links, then unlinks), no copy inside the kernel, and no
// way to see or keep out writers.

#include <cerrno>

#include "platform/move_posix.hpp"

namespace tovrel::platform {

int rename_no_replace(const std::string& from, const std::string& to) {
  (void)from;
  (void)to;
  return ENOSYS;
}

std::optional<bool> kernel_copy(int source, int target) {
  (void)source;
  (void)target;
  return std::nullopt;
}

bool wait_for_writers(int fd) { return wait_until_quiet(fd); }

timespec accessed(const struct stat& info) { return info.st_atim; }
timespec modified(const struct stat& info) { return info.st_mtim; }

}  // namespace tovrel::platform
