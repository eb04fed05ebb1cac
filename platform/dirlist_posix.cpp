/*
 * Lists a directory's entries, appending them to the caller's vector and returning 0 or an errno
 * value, and reads the real-time clock in nanoseconds.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/tree_index.hpp"

namespace tovrel::platform {

std::int64_t change_clock_now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int list_directory(const std::string& path, bool follow, bool with_change_times,
                   std::vector<DirEntry>& entries) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return errno;
  // On success the stream owns fd, so closedir closes it too; only the failure path closes it by
  // hand.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int error = errno;
    ::close(fd);
    return error;
  }
  // readdir returns null both at the end and on failure; errno, zeroed beforehand, tells them
  // apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    DirEntry listed{name, static_cast<std::uint64_t>(entry->d_ino), entry->d_type == DT_DIR, 0};
    // Some file systems leave the type unknown, so the entry itself is looked up; without that
    // lookup changed_ns stays 0.
    if (entry->d_type == DT_UNKNOWN || with_change_times) {
      struct stat info {};
      if (::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone already
      listed.is_dir = S_ISDIR(info.st_mode);
      listed.changed_ns =
          static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    }
    entries.push_back(std::move(listed));
    errno = 0;
  }
  int error = errno;
  ::closedir(dir);
  return error;
}

}  // namespace tovrel::platform
