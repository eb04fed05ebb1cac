#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/beneath_posix.hpp"
#include "platform/fd.hpp"
#include "platform/listing.hpp"

namespace tovrel::platform {

namespace {
// The kernel's record, as getdents64 fills the buffer with it.
struct LinuxDirent {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};
}  // namespace

Status list_directory(const Place& folder, std::vector<DirEntry>& entries,
                      std::int64_t fresh_since) {
  const auto dir = open_beneath(folder, O_RDONLY | O_DIRECTORY);
  if (!dir) return dir.failure();
  // getdents64 itself, not readdir: a large tree is listed folder by folder,
  // and the stream's buffer and checks cost more than most folders hold.
  alignas(8) char buffer[32 * 1024];
  for (;;) {
    long length = ::syscall(SYS_getdents64, dir->get(), buffer, sizeof buffer);
    if (length == 0) {
      if (fresh_since != 0) mark_fresh(dir->get(), entries, fresh_since);
      return {};
    }
    if (length < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    for (long at = 0; at < length;) {
      const auto* entry = reinterpret_cast<const LinuxDirent*>(buffer + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      DirEntry listed{name, static_cast<std::uint64_t>(entry->d_ino), entry->d_type == DT_DIR,
                      false};
      if (entry->d_type == DT_UNKNOWN) {
        struct stat info {};
        if (::fstatat(dir->get(), name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone already
        listed.is_dir = S_ISDIR(info.st_mode);
      }
      entries.push_back(std::move(listed));
    }
  }
}

}  // namespace tovrel::platform
