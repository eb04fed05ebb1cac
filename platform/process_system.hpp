#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tovrel::platform {

// What each system provides for programs.cpp: a started program is known by
// an opaque number (a process id, or a handle) until it is collected.
struct Spawned {
  std::intptr_t process = 0;
  int error = 0;  // the system's error number when it could not be started
};
Spawned spawn_program(const std::vector<std::string>& argv);
// Waits until the program has ended, for at most `limit`: false when it is
// still running. It can still be ended and is still to be collected.
bool await_end(std::intptr_t process, std::chrono::milliseconds limit);
// Ends it at once; only until it is collected.
void end_now(std::intptr_t process);
// Lets go of what is left of an ended program.
void collect(std::intptr_t process);

}  // namespace tovrel::platform
