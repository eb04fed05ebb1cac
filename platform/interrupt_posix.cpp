#include <signal.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/interrupt.hpp"

namespace tovrel::platform {

namespace {
sigset_t interrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

static_assert(sizeof(sigset_t) <= 256);

InterruptWait::InterruptWait() {
  sigset_t set = interrupts();
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  std::memcpy(saved_, &old, sizeof old);
}

InterruptWait::~InterruptWait() {
  sigset_t old;
  std::memcpy(&old, saved_, sizeof old);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

bool InterruptWait::wait(int seconds) {
  sigset_t set = interrupts();
  timespec timeout{seconds, 0};
  for (;;) {
    int signal = ::sigtimedwait(&set, nullptr, &timeout);
    if (signal > 0) return true;
    if (errno != EINTR) return false;  // the time is up
  }
}

}  // namespace tovrel::platform
