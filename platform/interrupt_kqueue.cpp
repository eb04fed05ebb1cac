// Systems without sigtimedwait (macOS): the interrupts stay blocked, and a
// kqueue notes their arrival for a wait with a time limit.

#include <signal.h>
#include <sys/event.h>
#include <unistd.h>

#include <ctime>

#include "platform/interrupt.hpp"
#include "platform/interrupt_posix.hpp"

namespace tovrel::platform {

namespace {
// Takes a pending interrupt, if there is one.
bool take_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  if (!sigismember(&pending, SIGINT) && !sigismember(&pending, SIGTERM) &&
      !sigismember(&pending, SIGHUP)) {
    return false;
  }
  sigset_t set = interrupt_signals();
  int taken = 0;
  ::sigwait(&set, &taken);
  return true;
}
}  // namespace

bool InterruptWait::wait(int seconds) {
  // One that came between two waits is pending; the kqueue sees only new ones.
  if (take_pending()) return true;
  const int queue = ::kqueue();
  if (queue < 0) {
    ::sleep(static_cast<unsigned>(seconds));
    return take_pending();
  }
  struct kevent watch[3];
  EV_SET(&watch[0], SIGINT, EVFILT_SIGNAL, EV_ADD, 0, 0, nullptr);
  EV_SET(&watch[1], SIGTERM, EVFILT_SIGNAL, EV_ADD, 0, 0, nullptr);
  EV_SET(&watch[2], SIGHUP, EVFILT_SIGNAL, EV_ADD, 0, 0, nullptr);
  struct kevent fired;
  const timespec timeout{seconds, 0};
  // Woken by an interrupt or at the time limit: either way, what is pending says.
  ::kevent(queue, watch, 3, &fired, 1, &timeout);
  ::close(queue);
  return take_pending();
}

}  // namespace tovrel::platform
