#include <fcntl.h>
#include <signal.h>
#include <stdio.h>  // renameat2
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/move_posix.hpp"

namespace tovrel::platform {

int rename_no_replace(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0
                                                                                          : errno;
}

std::optional<bool> kernel_copy(int source, int target) {
  for (;;) {
    ssize_t copied = ::copy_file_range(source, nullptr, target, nullptr, 1 << 30, 0);
    if (copied == 0) return true;
    if (copied > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      return std::nullopt;
    }
    return false;
  }
}

// How long a copy across file systems waits for the file's writers to close it.
constexpr auto kWriterWait = std::chrono::seconds(10);

// A read lease can be had only while nobody has the file open for writing,
// and while it is held a writer's open waits for us. Its break notice comes
// as SIGIO, whose default action would end the program: we ignore it and
// simply finish the copy, which ends the lease.
bool wait_for_writers(int fd) {
  static std::once_flag quiet_sigio;
  std::call_once(quiet_sigio, [] { ::signal(SIGIO, SIG_IGN); });
  const auto deadline = std::chrono::steady_clock::now() + kWriterWait;
  for (;;) {
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return true;
    // No lease on this file system or for this user: the checks after the
    // copy are all there is.
    if (errno != EAGAIN) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

timespec accessed(const struct stat& info) { return info.st_atim; }
timespec modified(const struct stat& info) { return info.st_mtim; }

}  // namespace tovrel::platform
