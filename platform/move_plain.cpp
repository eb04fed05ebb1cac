// For systems with neither a copy inside the kernel nor a way to see or keep
// out writers (macOS, and any POSIX system without a file of its own): the
// copy goes through a buffer, and the lane takes a file to be written once
// it has been quiet for a while. The checks after the copy catch a writer
// that comes back later.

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

// Nothing says who writes a file here: it is taken as written once it has
// been quiet for a while.
Writers writers_of(int fd) {
  (void)fd;
  return Writers::unknown;
}

WriterWatch::WriterWatch() = default;
WriterWatch::~WriterWatch() = default;

int WriterWatch::add(int file) {
  (void)file;
  return -1;
}

void WriterWatch::remove(int key) { (void)key; }

std::vector<WriterWatch::News> WriterWatch::news() { return {}; }

}  // namespace tovrel::platform
