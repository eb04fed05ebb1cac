// For systems with neither a copy inside the kernel nor a way to see or keep
// out writers (macOS, and any POSIX system without a file of its own): the
// copy goes through a buffer, and a file written to in the last second is
// taken to be still written (a download in progress is written many times a
// second) and looked at again every second. The checks after the copy catch
// a writer that comes back later.

#include <time.h>

#include <cerrno>

#include "platform/move_posix.hpp"

namespace tovrel::platform {

int create_unnamed(int folder) {
  (void)folder;
  errno = ENOTSUP;
  return -1;
}

int link_unnamed(int file, int folder, const std::string& name) {
  (void)file;
  (void)folder;
  (void)name;
  return ENOTSUP;
}

std::optional<long long> kernel_copy(int source, int target, long long most) {
  (void)source;
  (void)target;
  (void)most;
  return std::nullopt;
}

bool writers_gone(int fd) {
  struct stat info {};
  timespec now{};
  if (::fstat(fd, &info) != 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0) return true;
  const timespec written = modified(info);
  const auto since = std::chrono::seconds(now.tv_sec - written.tv_sec) +
                     std::chrono::nanoseconds(now.tv_nsec - written.tv_nsec);
  return since >= std::chrono::seconds(1);
}

WriterWatch::WriterWatch() = default;
WriterWatch::~WriterWatch() = default;

std::optional<std::chrono::milliseconds> WriterWatch::interval() const {
  if (uses_.empty()) return std::nullopt;
  return std::chrono::seconds(1);
}

int WriterWatch::add(int file) {
  (void)file;
  const int key = next_key_--;
  uses_[key] = 1;
  return key;
}

void WriterWatch::remove(int key) { uses_.erase(key); }

std::vector<int> WriterWatch::news() {
  std::vector<int> keys;
  for (const auto& [key, uses] : uses_) keys.push_back(key);
  return keys;
}

}  // namespace tovrel::platform
