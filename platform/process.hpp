#pragma once

#include <string>
#include <vector>

namespace tovrel::platform {

// Runs argv[0] (looked up on PATH) with these arguments and no shell, stdin
// from the null device, sharing our stdout and stderr, and waits for its end.
// Its exit status is not looked at. Returns 0, or the system's error number
// when the program could not be started.
int run_and_wait(const std::vector<std::string>& argv);

}  // namespace tovrel::platform
