#pragma once

#include <string>

#include "platform/beneath.hpp"
#include "platform/result.hpp"

namespace tovrel::platform {

// Moves the entry at `file` into the desktop's trash, from where the user
// can put it back: the home trash of the freedesktop.org Trash layout on
// POSIX desktops, the Recycle Bin on Windows. Nothing is ever deleted
// outright, and nothing in the trash is replaced. Where it went, as the user
// knows it; or why not (EXDEV: the trash is on another file system, where
// only a copy could reach it, and nothing was done).
Result<std::string> move_to_trash(const Place& file);

}  // namespace tovrel::platform
