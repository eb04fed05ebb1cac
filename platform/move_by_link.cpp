// Any POSIX system without a file of its own: no rename that refuses to
// replace (the move links, then unlinks).

#include <cerrno>

#include "platform/move_posix.hpp"

namespace tovrel::platform {

Status rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  (void)from_dir;
  (void)from;
  (void)to_dir;
  (void)to;
  return Error{ENOSYS, {}};
}

std::optional<timespec> born(int folder, const std::string& name) {
  (void)folder;
  (void)name;
  return std::nullopt;
}

}  // namespace tovrel::platform
