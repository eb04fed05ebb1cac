// A file's times as POSIX.1-2008 names them (macOS names them its own way).

#include "platform/move_posix.hpp"

namespace tovrel::platform {

timespec accessed(const struct stat& info) { return info.st_atim; }
timespec modified(const struct stat& info) { return info.st_mtim; }
timespec changed_at(const struct stat& info) { return info.st_ctim; }

}  // namespace tovrel::platform
