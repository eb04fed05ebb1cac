#pragma once

#include <cstdint>
#include <optional>

#include "platform/result.hpp"

namespace tovrel::platform {

// Who holds a lock on the file `inode` of `device` (a record lock, an open
// file description's lock or a flock), where the system tells every user
// (Linux: /proc/locks): the holder's process id, 0 when it is not shown
// (another pid namespace); nullopt when nobody holds one. ENOTSUP where the
// system does not tell. What a file the asker cannot open is known by.
Result<std::optional<std::uint64_t>> lock_holder(std::uint64_t device, std::uint64_t inode);

}  // namespace tovrel::platform
