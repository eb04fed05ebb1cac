#include "platform/interrupt_posix.hpp"

#include <cstring>

#include "platform/interrupt.hpp"

namespace tovrel::platform {

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The terminal closed: an end like any other, with what is in hand done.
  sigaddset(&set, SIGHUP);
  return set;
}

static_assert(sizeof(sigset_t) <= 256);

InterruptWait::InterruptWait() {
  sigset_t set = interrupt_signals();
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  std::memcpy(saved_, &old, sizeof old);
}

InterruptWait::~InterruptWait() {
  sigset_t old;
  std::memcpy(&old, saved_, sizeof old);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

std::thread start_quiet_thread(std::function<void()> body) {
  // A new thread starts with its creator's mask: blocked from its first step.
  sigset_t set = interrupt_signals();
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  std::thread thread;
  try {
    thread = std::thread(std::move(body));
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return thread;
}

}  // namespace tovrel::platform
