#pragma once

namespace tovrel::platform {

// Names the calling thread where the system keeps such names (ps, top, /proc
// show them); a no-op elsewhere.
void name_this_thread(const char* name);

}  // namespace tovrel::platform
