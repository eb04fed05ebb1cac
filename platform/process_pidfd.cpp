// Linux: a pidfd becomes readable when its process ends, so the wait can
// have a time limit without a signal handler or polling.

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fd.hpp"
#include "platform/process_system.hpp"

namespace tovrel::platform {

bool await_end(std::intptr_t process, std::chrono::milliseconds limit) {
  const auto pid = static_cast<pid_t>(process);
  UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!handle) {
    // A kernel older than 5.3: wait without a limit.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    return true;
  }
  const bool forever = limit == std::chrono::milliseconds::max();
  const auto deadline = std::chrono::steady_clock::now() + (forever ? limit.zero() : limit);
  for (;;) {
    int timeout = -1;
    if (!forever) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
    }
    pollfd ended{handle.get(), POLLIN, 0};
    const int ready = ::poll(&ended, 1, timeout);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // cannot wait: take it as ended, collect() waits
  }
}

}  // namespace tovrel::platform
