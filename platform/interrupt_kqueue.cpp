// Systems without sigtimedwait (macOS): the interrupts stay blocked, and a
// kqueue notes their arrival for a wait with a time limit.

#include <signal.h>
#include <sys/event.h>
#include <unistd.h>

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

// Takes a pending interrupt, if there is one.
bool take_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  if (!sigismember(&pending, SIGINT) && !sigismember(&pending, SIGTERM)) return false;
  sigset_t set = interrupts();
  int taken = 0;
  ::sigwait(&set, &taken);
  return true;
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
  // One that came between two waits is pending; the kqueue sees only new ones.
  if (take_pending()) return true;
  const int queue = ::kqueue();
  if (queue < 0) {
    ::sleep(static_cast<unsigned>(seconds));
    return take_pending();
  }
  struct kevent watch[2];
  EV_SET(&watch[0], SIGINT, EVFILT_SIGNAL, EV_ADD, 0, 0, nullptr);
  EV_SET(&watch[1], SIGTERM, EVFILT_SIGNAL, EV_ADD, 0, 0, nullptr);
  struct kevent fired;
  const timespec timeout{seconds, 0};
  // Woken by an interrupt or at the time limit: either way, what is pending says.
  ::kevent(queue, watch, 2, &fired, 1, &timeout);
  ::close(queue);
  return take_pending();
}

}  // namespace tovrel::platform
