// macOS: renameatx_np refuses to replace.

#include <stdio.h>  // renameatx_np

#include <fcntl.h>

#include <cerrno>

#include "platform/move_posix.hpp"

namespace tovrel::platform {

Status rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameatx_np(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_EXCL) == 0) return {};
  // A file system without exclusive renames says ENOTSUP: link, then unlink.
  if (errno == ENOTSUP) return Error{ENOSYS, {}};
  return last_error();
}

timespec accessed(const struct stat& info) { return info.st_atimespec; }
timespec modified(const struct stat& info) { return info.st_mtimespec; }
timespec changed_at(const struct stat& info) { return info.st_ctimespec; }

std::optional<timespec> born(int folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return info.st_birthtimespec;
}

}  // namespace tovrel::platform
