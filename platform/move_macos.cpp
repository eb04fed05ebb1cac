// macOS: renamex_np refuses to replace.

#include <stdio.h>  // renamex_np

#include <cerrno>

#include "platform/move_posix.hpp"

namespace tovrel::platform {

int rename_no_replace(const std::string& from, const std::string& to) {
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return 0;
  // A file system without exclusive renames says ENOTSUP: link, then unlink.
  return errno == ENOTSUP ? ENOSYS : errno;
}

timespec accessed(const struct stat& info) { return info.st_atimespec; }
timespec modified(const struct stat& info) { return info.st_mtimespec; }

}  // namespace tovrel::platform
