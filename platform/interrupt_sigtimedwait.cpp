/*
 * Takes a blocked interrupt signal straight from the pending set, so one that came between two
 * waits ends the next immediately.
 */
#include <cerrno>
#include <ctime>

#include "platform/interrupt.hpp"
#include "platform/interrupt_posix.hpp"

namespace tovrel::platform {

bool InterruptWait::wait(int seconds) {
  sigset_t set = interrupt_signals();
  timespec timeout{seconds, 0};
  for (;;) {
    int signal = ::sigtimedwait(&set, nullptr, &timeout);
    if (signal > 0) return true;
    if (errno != EINTR) return false;  // the time is up
  }
}

}  // namespace tovrel::platform
