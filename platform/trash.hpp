#pragma once

#include <optional>
#include <string>

#include "platform/beneath.hpp"
#include "platform/result.hpp"

namespace tovrel::platform {

// The home trash of the freedesktop.org Trash layout on POSIX desktops
// ($XDG_DATA_HOME/Trash, else ~/.local/share/Trash); nullopt where no home
// is known, and on Windows, whose Recycle Bin has no folder of the user's.
std::optional<std::string> home_trash();

// Moves the entry at `file` into the desktop's trash, from where the user
// can put it back: the home trash at `trash` (home_trash()'s) on POSIX
// desktops, the Recycle Bin on Windows, which needs no folder. Nothing is
// ever deleted outright, and nothing in the trash is replaced. Where it
// went, as the user knows it; or why not (EXDEV: the trash is on another
// file system, where only a copy could reach it, and nothing was done).
Result<std::string> move_to_trash(const Place& file, const std::optional<std::string>& trash);

}  // namespace tovrel::platform
