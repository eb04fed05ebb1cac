/*
 * Reads and copies extended attributes through open descriptors. Both public functions get their
 * values from attribute(), one for a single known name, the other for each name listed on the
 * source. Neither reports an error to its caller.
 */
#include <fcntl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/attributes.hpp"
#include "platform/beneath_posix.hpp"
#include "platform/fd.hpp"

namespace tovrel::platform {

namespace {
// The value of one attribute, however long it is by the time it is read.
std::optional<std::string> attribute(int fd, const char* name) {
  // The value may change between the two calls: if it grew, the read fails with ERANGE and the
  // size is asked again; if it shrank, `got` trims the string.
  for (;;) {
    const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return std::nullopt;
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::fgetxattr(fd, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return value;
    }
    if (errno != ERANGE) return std::nullopt;
  }
}
}  // namespace

std::optional<std::string> download_origin(const Place& file) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
  const auto fd = open_beneath(file, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd) return std::nullopt;
  auto origin = attribute(fd->get(), "user.xdg.origin.url");
  if (origin && origin->empty()) return std::nullopt;
  return origin;
}

void copy_attributes(std::intptr_t source, std::intptr_t target) {
  const int from = static_cast<int>(source);
  const ssize_t size = ::flistxattr(from, nullptr, 0);
  if (size <= 0) return;
  std::vector<char> names(static_cast<std::size_t>(size));
  const ssize_t got = ::flistxattr(from, names.data(), names.size());
  if (got <= 0) return;
  // The names lie end to end, each closed by a NUL: "user.a" takes 7 bytes, so the next starts at
  // 7.
  for (const char* name = names.data(); name < names.data() + got; name += std::strlen(name) + 1) {
    if (const auto value = attribute(from, name)) {
      ::fsetxattr(static_cast<int>(target), name, value->data(), value->size(), 0);
    }
  }
}

}  // namespace tovrel::platform
