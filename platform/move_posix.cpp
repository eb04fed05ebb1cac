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

MoveResult moved_as(const Status& renamed) {
  if (renamed) return Moved::moved;
  if (renamed.error() == EEXIST) return Moved::taken;
  if (renamed.error() == EXDEV) return Moved::elsewhere;
  return renamed.failure();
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
Status link_then_unlink(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) == 0) {
    Status unlinked = Error{EBUSY, {}};  // another file took the old name meanwhile
    if (same_entry(from_dir, from, to_dir, to)) {
      if (::unlinkat(from_dir, from.c_str(), 0) == 0) return {};
      unlinked = last_error();
    }
    ::unlinkat(to_dir, to.c_str(), 0);
    return unlinked;
  }
  const Error linked = last_error();
  // No hard link either (a file system without them, or a file of another
  // owner's where links are protected), though a rename would do: the name
  // is checked free, then the file renamed. Only another writer in the
  // quarantine folder could come between the two.
  const int error = linked.number;
  if (error != EPERM && error != ENOTSUP && error != EOPNOTSUPP && error != EMLINK) return linked;
  struct stat existing {};
  if (::fstatat(to_dir, to.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return Error{EEXIST, {}};
  if (errno != ENOENT) return last_error();
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return last_error();
  return {};
}

}  // namespace

MoveResult move_no_replace(const Place& from, const Folder& into, const std::string& name) {
  const auto parent = open_parent_beneath(from);
  // A folder on its way that is a link now, or no folder at all: the file
  // is not where it was reported.
  if (!parent) return Error{vanished_or(parent.error()), {}};
  const int folder = parent->folder.get();
  const std::string& entry = parent->name;
  const int into_dir = static_cast<int>(into.handle());
  Status renamed = rename_no_replace(folder, entry, into_dir, name);
  if (renamed.error() == EINVAL || renamed.error() == ENOSYS) {
    renamed = link_then_unlink(folder, entry, into_dir, name);
  }
  return moved_as(renamed);
}

}  // namespace tovrel::platform
