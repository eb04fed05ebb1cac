#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace tovrel::platform {

// How a program ended: whether it failed (a failure status, a signal, or
// ended for running too long), and what it said on its standard error.
struct Ended {
  bool failed = false;
  std::string said;
};

// The programs started to tell the desktop something: each is watched by a
// thread of its own, which ends it once its time is up and collects it.
// Nothing is left behind: no zombie, and no program running past its limit
// or past end() (or the end of this object).
class Programs {
 public:
  Programs();
  ~Programs();
  Programs(const Programs&) = delete;
  Programs& operator=(const Programs&) = delete;

  // Starts argv[0] (looked up on PATH) with these arguments and no shell,
  // stdin from the null device, sharing our stdout, and returns without
  // waiting for it. Its standard error is kept for `ended` where the system
  // allows, else it shares ours. Once it has ended, or has been ended for
  // running longer than `limit`, `ended` is called on a thread of its own.
  // Why not, when it could not be started (`ended` is never called then).
  Status start(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
               std::function<void(const Ended&)> ended);
  // Gives the programs started so far up to `grace` to end by themselves,
  // ends those still running, and returns once each is collected and its
  // `ended` has returned. Programs may be started again afterwards.
  void end(std::chrono::milliseconds grace);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tovrel::platform
