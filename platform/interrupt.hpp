#pragma once

#include <functional>
#include <thread>

namespace tovrel::platform {

// Takes the terminal's interrupt (and a service manager's stop) away from
// its default action for as long as it lives, so that the caller can wait for
// it. Threads started while it lives never receive it.
class InterruptWait {
 public:
  InterruptWait();
  ~InterruptWait();
  InterruptWait(const InterruptWait&) = delete;
  InterruptWait& operator=(const InterruptWait&) = delete;

  // Sleeps up to `seconds`; true when the interrupt came.
  bool wait(int seconds);

 private:
  unsigned char saved_[256];  // the previous signal mask, opaque here
};

// Starts a thread that never takes the interrupt, whenever it is started
// (the start-up alert's helpers start before InterruptWait): the interrupt is
// for the main thread alone, or for the system's default action before that.
std::thread start_quiet_thread(std::function<void()> body);

}  // namespace tovrel::platform
