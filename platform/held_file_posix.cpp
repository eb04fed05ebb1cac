// Held files on POSIX systems: kept from running by their mode.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/held_file.hpp"

namespace tovrel::platform {

Result<std::optional<std::uint32_t>> keep_from_running(const Folder& folder,
                                                       const std::string& name) {
  const int at = static_cast<int>(folder.handle());
  struct stat info {};
  if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  if (!S_ISREG(info.st_mode)) return std::optional<std::uint32_t>();
  const auto mode = static_cast<std::uint32_t>(info.st_mode & 07777);
  // A file with other names has its mode there too: one of the user's
  // own elsewhere is not changed, nor another of the same in Downloads.
  if (info.st_nlink > 1) return std::optional<std::uint32_t>(mode);
  // The set-id bits go with the execute bits: they mean nothing without them.
  const mode_t kept =
      static_cast<mode_t>(mode & ~(S_IXUSR | S_IXGRP | S_IXOTH | S_ISUID | S_ISGID));
  // Not followed: a link put in its place meanwhile keeps where it leads as it is.
  if (kept != mode && ::fchmodat(at, name.c_str(), kept, AT_SYMLINK_NOFOLLOW) != 0) {
    return last_error();
  }
  return std::optional<std::uint32_t>(mode);
}

Status keep_private(const Folder& folder) {
  const int fd = static_cast<int>(folder.handle());
  struct stat info {};
  if (::fstat(fd, &info) != 0) return last_error();
  if ((info.st_mode & 077) == 0) return {};
  if (::fchmod(fd, info.st_mode & 07700) != 0) return last_error();
  return {};
}

}  // namespace tovrel::platform
