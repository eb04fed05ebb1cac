/*
 * Renames, copies and reads birth times with one Linux system call each. A file from
 * create_unnamed() shows in no folder until link_unnamed() names it, so a copy given up before
 * then vanishes once its descriptor is closed.
 */
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/move_posix.hpp"

namespace tovrel::platform {

Status rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) != 0) {
    return last_error();
  }
  return {};
}

Result<UniqueFd> create_unnamed(int folder) {
  // O_EXCL must stay out: with O_TMPFILE it would forbid naming the file later.
  UniqueFd file(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!file) return last_error();
  return file;
}

// By its /proc name: linking by descriptor alone (AT_EMPTY_PATH) takes a
// privilege that a user does not have.
Status link_unnamed(int file, int folder, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(file);
  // The /proc entry is itself a symbolic link; without AT_SYMLINK_FOLLOW the call would try to
  // link that instead of the file.
  if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return last_error();
  }
  return {};
}

// The null offsets advance both files' own positions, so a further call goes on where this one
// stopped.
Result<long long> kernel_copy(int source, int target, long long most) {
  const ssize_t copied =
      ::copy_file_range(source, nullptr, target, nullptr, static_cast<std::size_t>(most), 0);
  if (copied >= 0) return static_cast<long long>(copied);
  // Not between these two files, or not on this kernel.
  if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
    return Error{ENOTSUP, "no copy inside the kernel here"};
  }
  return last_error();
}

std::optional<timespec> born(int folder, const std::string& name) {
  struct statx info {};
  // statx can succeed without a birth time; only the returned mask tells.
  if (::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) != 0 ||
      (info.stx_mask & STATX_BTIME) == 0) {
    return std::nullopt;
  }
  return timespec{static_cast<time_t>(info.stx_btime.tv_sec), info.stx_btime.tv_nsec};
}

}  // namespace tovrel::platform
