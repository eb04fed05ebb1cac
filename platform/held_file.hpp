#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/beneath.hpp"
#include "platform/result.hpp"

namespace tovrel::platform {

// Makes the held entry `name` in `folder` one that is not run from there by
// a double click or a typed path: on POSIX systems a regular file loses its
// execute bits (unless it has other names: its mode is theirs too); on Windows it is marked as come
// from the Internet (a Zone.Identifier stream), unless it is marked already, so that the system
// warns before running it. Its permission bits before, where the system has
// them and it is a regular file (a link has none of its own).
Result<std::optional<std::uint32_t>> keep_from_running(const Folder& folder,
                                                       const std::string& name);

// Keeps `folder` to its owner alone: on POSIX systems no group or other
// permission (0700); on Windows a folder in the user's profile is that
// already.
Status keep_private(const Folder& folder);

}  // namespace tovrel::platform
