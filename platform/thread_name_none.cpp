/*
 * Takes a thread's name and does nothing with it.
 */
#include "platform/thread_name.hpp"

namespace tovrel::platform {

void name_this_thread(const char* name) { (void)name; }

}  // namespace tovrel::platform
