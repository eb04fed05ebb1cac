#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/beneath.hpp"
#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace tovrel::platform {

// Opens `relative` below the folder descriptor `root` with `flags`, through
// real folders only: a link in any component is refused (ELOOP), the last
// one too unless `flags` asks for the link itself (O_PATH | O_NOFOLLOW where
// there is O_PATH). The descriptor, or why not.
Result<UniqueFd> open_beneath(int root, const std::string& relative, int flags);
// The same for `place`, beneath its held folder.
inline Result<UniqueFd> open_beneath(const Place& place, int flags) {
  return open_beneath(static_cast<int>(place.root->handle()), place.relative, flags);
}

// The same, component by component with O_NOFOLLOW | O_DIRECTORY: what every
// POSIX system can do, and what Linux falls back to.
Result<UniqueFd> open_beneath_by_steps(int root, const std::string& relative, int flags);

// The folder that holds an entry, opened for renaming, linking and
// unlinking by name in it, and the entry's name there.
struct ParentFolder {
  UniqueFd folder;
  std::string name;
};
// The folder that holds the entry at `relative`, opened beneath `root`; or
// why not (ENOENT for a name that cannot be an entry's: "", "." or "..").
Result<ParentFolder> open_parent_beneath(int root, const std::string& relative);
inline Result<ParentFolder> open_parent_beneath(const Place& place) {
  return open_parent_beneath(static_cast<int>(place.root->handle()), place.relative);
}

// A regular file open for reading, and its status as it was opened.
struct RegularFile {
  UniqueFd fd;
  struct stat info {};
};
// Opens the regular file at `place` for reading (non-blocking, so that a
// FIFO put in its place meanwhile cannot hang the caller); nothing but a
// regular file is opened. The file, or why not (EINVAL: not a regular file;
// ENOENT: another entry took its name while it was opened).
Result<RegularFile> open_file_beneath(const Place& place);

// A folder on the way that is a link now (ELOOP), or no folder at all
// (ENOTDIR): the entry is not where it was reported, so it is gone (ENOENT).
inline int vanished_or(int error) { return error == ELOOP || error == ENOTDIR ? ENOENT : error; }

struct DirEntry;
// Marks the entries of the listed folder `folder` that changed since `since`
// (nanoseconds of the real-time clock), if the folder itself did.
void mark_fresh(int folder, std::vector<DirEntry>& entries, std::int64_t since);

}  // namespace tovrel::platform
