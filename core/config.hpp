#pragma once

#include <string>

namespace tovrel {

// Where suspicious files are held: a hidden folder in the home directory,
// outside the watched tree, so that a move into it is never reported.
// Resolved once, when the program starts.
extern const std::string QUARANTINE_DIR;

}  // namespace tovrel
