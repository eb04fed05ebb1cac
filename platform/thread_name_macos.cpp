#include <pthread.h>

#include "platform/thread_name.hpp"

namespace tovrel::platform {

// macOS names only the calling thread.
void name_this_thread(const char* name) { ::pthread_setname_np(name); }

}  // namespace tovrel::platform
