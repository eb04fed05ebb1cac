// Who writes a file, where nothing says it (macOS, and any POSIX system
// without a file of its own): the lane takes a file to be written once it
// has been quiet for a while, and the checks after the copy catch a writer
// that comes back later.

#include "platform/writers_posix.hpp"

namespace tovrel::platform {

// Nothing says who writes a file here: it is taken as written once it has
// been quiet for a while.
Writers writers_of(int fd) {
  (void)fd;
  return Writers::unknown;
}

bool writer_waits(int fd) {
  (void)fd;
  return false;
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
