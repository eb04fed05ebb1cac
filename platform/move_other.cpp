// Any POSIX system without a file of its own: no rename that refuses to
// replace (the move links, then unlinks), no copy inside the kernel, and no
// way to see or keep out writers.

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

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

// A file written to within the last second is taken to be still written,
// and waited for (a download in progress is written many times a second).
// The checks after the copy catch a writer that comes back later.
bool wait_for_writers(int fd) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    struct stat info {};
    timespec now{};
    if (::fstat(fd, &info) != 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0) return true;
    const auto written =
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    const auto at = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    if (at - written >= 1s) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

timespec accessed(const struct stat& info) { return info.st_atim; }
timespec modified(const struct stat& info) { return info.st_mtim; }

}  // namespace tovrel::platform
