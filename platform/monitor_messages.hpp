#pragma once

#include <string>

namespace tovrel::platform {

// What every monitor backend says, in the same words.

// Why the watch on `path` cannot start, and what to do; the system's error
// number `error` (a backend words its own limits itself).
std::string startup_failure(const std::string& path, int error);
// A folder below the root that cannot be listed.
std::string unreadable_folder(const std::string& path, int error);
// The root is no longer at its path, and when it is back.
std::string root_lost(const std::string& path);
std::string root_back(const std::string& path);

}  // namespace tovrel::platform
