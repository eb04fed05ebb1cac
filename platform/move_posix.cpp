// The rename on POSIX systems, within the held folders; what only some
// systems offer (a rename that will not replace) comes from
// move_<system>.cpp through move_posix.hpp.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/beneath_posix.hpp"
#include "platform/fd.hpp"
#include "platform/move.hpp"
#include "platform/move_posix.hpp"

namespace tovrel::platform {

namespace {

MoveResult from_errno(int error) {
  if (error == 0) return Moved::moved;
  if (error == EEXIST) return Moved::taken;
  if (error == EXDEV) return Moved::elsewhere;
  return Error{error, {}};
}

bool same_entry(int dir_a, const std::string& a, int dir_b, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return ::fstatat(dir_a, a.c_str(), &first, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstatat(dir_b, b.c_str(), &second, AT_SYMLINK_NOFOLLOW) == 0 &&
         first.st_ino == second.st_ino && first.st_dev == second.st_dev;
}

// Where no rename refuses to replace: a hard link cannot replace either (nor
// does it follow a link), and then the old name goes, if it still names the
// file linked.
int link_then_unlink(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) == 0) {
    int error = EBUSY;  // another file took the old name meanwhile
    if (same_entry(from_dir, from, to_dir, to)) {
      if (::unlinkat(from_dir, from.c_str(), 0) == 0) return 0;
      error = errno;
    }
    ::unlinkat(to_dir, to.c_str(), 0);
    return error;
  }
  const int error = errno;
  // No hard link either (a file system without them, or a file of another
  // owner's where links are protected), though a rename would do: the name
  // is checked free, then the file renamed. Only another writer in the
  // quarantine folder could come between the two.
  if (error != EPERM && error != ENOTSUP && error != EOPNOTSUPP && error != EMLINK) return error;
  struct stat existing {};
  if (::fstatat(to_dir, to.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

MoveResult move_no_replace(const Place& from, const Folder& into, const std::string& name) {
  std::string entry;
  UniqueFd folder(open_parent_beneath(static_cast<int>(from.root->handle()), from.relative, entry));
  // A folder on its way that is a link now, or no folder at all: the file
  // is not where it was reported.
  if (!folder) return from_errno(errno == ELOOP || errno == ENOTDIR ? ENOENT : errno);
  const int into_dir = static_cast<int>(into.handle());
  int error = rename_no_replace(folder.get(), entry, into_dir, name);
  if (error == EINVAL || error == ENOSYS)
    error = link_then_unlink(folder.get(), entry, into_dir, name);
  return from_errno(error);
}

}  // namespace tovrel::platform
