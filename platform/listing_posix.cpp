/*
 * Reads one folder through a readdir stream, over a descriptor opened beneath the held root, and
 * appends its entries to the caller's list.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/beneath_posix.hpp"
#include "platform/listing.hpp"

namespace tovrel::platform {

Status list_directory(const Place& folder, std::vector<DirEntry>& entries,
                      std::int64_t fresh_since) {
  auto opened = open_beneath(folder, O_RDONLY | O_DIRECTORY);
  if (!opened) return opened.failure();
  const int fd = opened->get();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) return last_error();
  opened->release();  // the stream owns it now
  int error = 0;
  for (;;) {
    // A null from readdir means either the end or a failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    DirEntry listed{name, static_cast<std::uint64_t>(entry->d_ino), entry->d_type == DT_DIR, false};
    // Some file systems give no type here; the entry itself is then asked, so a link to a folder
    // still counts as no folder.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone already
      listed.is_dir = S_ISDIR(info.st_mode);
    }
    entries.push_back(std::move(listed));
  }
  if (error == 0 && fresh_since != 0) mark_fresh(fd, entries, fresh_since);
  ::closedir(dir);  // closes fd too
  return status_of(error);
}

}  // namespace tovrel::platform
