// macOS: renameatx_np refuses to replace.

#include <stdio.h>  // renameatx_np

#include <cerrno>

#include "platform/move_posix.hpp"

namespace tovrel::platform {

int rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameatx_np(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_EXCL) == 0) return 0;
  // A file system without exclusive renames says ENOTSUP: link, then unlink.
  return errno == ENOTSUP ? ENOSYS : errno;
}

timespec accessed(const struct stat& info) { return info.st_atimespec; }
timespec modified(const struct stat& info) { return info.st_mtimespec; }

}  // namespace tovrel::platform
