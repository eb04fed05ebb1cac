// The rename on POSIX systems; what only some systems offer (a rename that
// will not replace) comes from move_<system>.cpp through move_posix.hpp.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/move.hpp"
#include "platform/move_posix.hpp"

namespace tovrel::platform {

namespace {

using Status = MoveResult::Status;

MoveResult from_errno(int error) {
  if (error == 0) return MoveResult{Status::moved, 0, {}};
  if (error == EEXIST) return MoveResult{Status::taken, 0, {}};
  if (error == EXDEV) return MoveResult{Status::elsewhere, EXDEV, {}};
  return MoveResult{Status::failed, error, {}};
}

// Where no rename refuses to replace: a hard link cannot replace either (nor
// does it follow a link), and then the old name goes.
int link_then_unlink(const std::string& from, const std::string& to) {
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) {
    if (::unlink(from.c_str()) == 0) return 0;
    const int unlink_error = errno;
    ::unlink(to.c_str());
    return unlink_error;
  }
  const int error = errno;
  // No hard link either (a file system without them, or a file of another
  // owner's where links are protected), though a rename would do: the name
  // is checked free, then the file renamed. Only another writer in the
  // quarantine folder could come between the two.
  if (error != EPERM && error != ENOTSUP && error != EOPNOTSUPP && error != EMLINK) return error;
  struct stat existing {};
  if (::lstat(to.c_str(), &existing) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

MoveResult move_no_replace(const std::string& from, const std::string& to) {
  int error = rename_no_replace(from, to);
  if (error == EINVAL || error == ENOSYS) error = link_then_unlink(from, to);
  return from_errno(error);
}

}  // namespace tovrel::platform
