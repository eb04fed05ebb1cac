#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tovrel::platform {

// How a program ended: whether it failed (a failure status, a signal, or
// ended for running too long), and what it said on its standard error.
struct Ended {
  bool failed = false;
  std::string said;
};

// Starts argv[0] (looked up on PATH) with these arguments and no shell, stdin
// from the null device, sharing our stdout, and returns without waiting for
// it. Its standard error is kept for `ended` where the system allows, else it
// shares ours. Once it has ended, or has been ended for running longer than
// `limit`, `ended` is called on a thread of its own. Returns 0, or the
// system's error number when the program could not be started (`ended` is
// never called then).
int start_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                  std::function<void(const Ended&)> ended);

// Gives the programs started so far up to `grace` to end by themselves, ends
// those still running, and returns once each is collected and its `ended`
// has returned. Programs may be started again afterwards.
void end_programs(std::chrono::milliseconds grace);

}  // namespace tovrel::platform
