// macOS and the BSDs: a kqueue tells when a process ends, with a time limit.

#include <sys/event.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/process_system.hpp"

namespace tovrel::platform {

bool await_end(std::intptr_t process, std::chrono::milliseconds limit) {
  const auto pid = static_cast<pid_t>(process);
  const int queue = ::kqueue();
  if (queue < 0) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    return true;
  }
  struct kevent watch;
  EV_SET(&watch, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  struct kevent fired;
  const bool forever = limit == std::chrono::milliseconds::max();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  const timespec timeout{static_cast<time_t>(seconds.count()),
                         static_cast<long>((limit - seconds).count() * 1000000)};
  int got = 0;
  do {
    got = ::kevent(queue, &watch, 1, &fired, 1, forever ? nullptr : &timeout);
  } while (got < 0 && errno == EINTR);
  ::close(queue);
  // A process that ended before the watch was set cannot be watched (ESRCH).
  if (got > 0 && (fired.flags & EV_ERROR) != 0) return fired.data == ESRCH;
  return got != 0;
}

}  // namespace tovrel::platform
