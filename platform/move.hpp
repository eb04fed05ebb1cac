#pragma once

#include <string>

#include "platform/beneath.hpp"
#include "platform/result.hpp"

namespace tovrel::platform {

// Where a move that did not fail ended: moved, under the name asked for;
// not moved, the name being taken; or not moved, `into` being on another
// file system, where only a CopyLane can move it.
enum class Moved { moved, taken, elsewhere };
using MoveResult = Result<Moved>;
inline bool moved(const MoveResult& result) { return result && *result == Moved::moved; }

// Renames the entry at `from` into the folder `into` as `name`, without ever
// replacing an entry there. The entry is reached through real folders only:
// where its path no longer leads there, it is gone (ENOENT), and nothing
// elsewhere is touched. On failure the source stays.
MoveResult move_no_replace(const Place& from, const Folder& into, const std::string& name);

}  // namespace tovrel::platform
