#pragma once

#include <string>

namespace tovrel::platform {

struct MoveResult {
  enum class Status { moved, taken, failed } status;
  int error = 0;       // the system's error number, when failed
  std::string detail;  // why, when the error number alone does not say it
};

// Moves the entry `from` to `to` without ever replacing an entry at `to`
// (Status::taken then). Across file systems a regular file is copied (into a
// file created exclusively, with contents, permission bits and timestamps)
// and a link is recreated as a link; any other kind of entry is refused. On
// failure the source stays and nothing is left at `to`.
MoveResult move_no_replace(const std::string& from, const std::string& to);

}  // namespace tovrel::platform
