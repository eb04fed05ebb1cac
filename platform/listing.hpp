#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/beneath.hpp"
#include "platform/result.hpp"

namespace tovrel::platform {

// One entry of a folder, as a listing gives it.
struct DirEntry {
  std::string name;
  std::uint64_t inode = 0;
  bool is_dir = false;
  bool fresh = false;  // made, or moved in, since the time the listing was given
};

// Lists one folder, reached beneath its held root through real folders
// only, without following links in it; or why not (ELOOP or ENOTDIR: a
// link or a file is where the folder was).
// With `fresh_since` (nanoseconds of the real-time clock), entries whose
// change time is not older are marked fresh; only a folder changed since
// then costs a look at each entry.
Status list_directory(const Place& folder, std::vector<DirEntry>& entries,
                      std::int64_t fresh_since = 0);

// The file id of the folder at `path`, reached through a link if it is one;
// nullopt when there is no folder there.
std::optional<std::uint64_t> folder_inode(const std::string& path);

}  // namespace tovrel::platform
