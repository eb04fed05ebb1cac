#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace tovrel::platform {

// What the POSIX move and copy need of one system in particular.

// Renames the entry `from` in the folder `from_dir` to `to` in `to_dir`
// without ever replacing an entry there; or why not (EEXIST when taken;
// EINVAL or ENOSYS when there is no such rename).
Status rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to);
// Copies what is left of `source` into `target` inside the kernel, at most
// `most` bytes: how many (0 at the end of `source`), or why not; ENOTSUP when
// it cannot be done here (copy by hand then).
Result<long long> kernel_copy(int source, int target, long long most);
// A file to write a copy into, in the folder `folder`, that has no name
// until link_unnamed() gives it one; or why not (the system or the file
// system cannot make one).
Result<UniqueFd> create_unnamed(int folder);
// Gives the unnamed file `file` the name `name` in `folder`; or why not
// (EEXIST when taken).
Status link_unnamed(int file, int folder, const std::string& name);

timespec accessed(const struct stat& info);
timespec modified(const struct stat& info);
timespec changed_at(const struct stat& info);
// When the entry `name` of the folder `folder` was made, where the system
// keeps that.
std::optional<timespec> born(int folder, const std::string& name);

}  // namespace tovrel::platform
