/*
 * Gives the calling thread its name through pthreads.
 */
#include <pthread.h>

#include "platform/thread_name.hpp"

namespace tovrel::platform {

// Linux refuses a name over 15 bytes, keeping the old one.
void name_this_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace tovrel::platform
