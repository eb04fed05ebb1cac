#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace tovrel::platform {

// What the POSIX move needs of one system in particular.

// Renames without ever replacing an entry at `to`: 0, or the system's error
// number (EEXIST when taken; EINVAL or ENOSYS when there is no such rename).
int rename_no_replace(const std::string& from, const std::string& to);
// Copies what is left of `source` into `target` inside the kernel: whether
// it worked, or nullopt when it cannot be done here (copy by hand then).
std::optional<bool> kernel_copy(int source, int target);
// Waits, for a bounded time, until nobody has the file open for writing, and
// keeps writers out until the copy is done: false when it is still written.
// True where the system cannot tell; the checks after the copy still hold.
bool wait_for_writers(int fd);
// For systems that cannot see writers: a file written to within the last
// second is taken to be still written, and waited for (a download in progress
// is written many times a second), for at most 10 s. The checks after the
// copy catch a writer that comes back later.
bool wait_until_quiet(int fd);
timespec accessed(const struct stat& info);
timespec modified(const struct stat& info);

}  // namespace tovrel::platform
