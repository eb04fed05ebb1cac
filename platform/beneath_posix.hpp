#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/beneath.hpp"

namespace tovrel::platform {

// Opens `relative` below the folder descriptor `root` with `flags`, through
// real folders only: a link in any component is refused (ELOOP), the last
// one too unless `flags` asks for the link itself (O_PATH | O_NOFOLLOW where
// there is O_PATH). The descriptor, or -1 with errno set.
int open_beneath(int root, const std::string& relative, int flags);

// The same, component by component with O_NOFOLLOW | O_DIRECTORY: what every
// POSIX system can do, and what Linux falls back to.
int open_beneath_by_steps(int root, const std::string& relative, int flags);

// The folder that holds the entry at `relative`, opened beneath `root` for
// renaming, linking and unlinking by name in it; the entry's name in `name`.
int open_parent_beneath(int root, const std::string& relative, std::string& name);

// Opens the regular file at `place` for reading (non-blocking, so that a
// FIFO put in its place meanwhile cannot hang the caller), with its status
// in `info`; nothing but a regular file is opened. The descriptor, or -1 with
// errno set (EINVAL: not a regular file).
int open_file_beneath(const Place& place, struct stat& info);

struct DirEntry;
// Marks the entries of the listed folder `folder` that changed since `since`
// (nanoseconds of the real-time clock), if the folder itself did.
void mark_fresh(int folder, std::vector<DirEntry>& entries, std::int64_t since);

}  // namespace tovrel::platform
