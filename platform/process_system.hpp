#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace tovrel::platform {

// What each system provides for programs.cpp: a started program is known by
// an opaque number (a process id, or a handle) until it is collected.
struct Spawned {
  std::intptr_t process = 0;
  std::intptr_t said = -1;  // where its standard error can be read once it ends; -1: nowhere
};
// Starts the program, or says why it could not be started. Its standard
// error goes where `said` reads it, where the system can do that without
// its writes ever waiting on us (what does not fit is lost).
Result<Spawned> spawn_program(const std::vector<std::string>& argv);
// Waits until the program has ended, for at most `limit`: false when it is
// still running. It can still be ended and is still to be collected.
bool await_end(std::intptr_t process, std::chrono::milliseconds limit);
// Ends it at once; only until it is collected.
void end_now(std::intptr_t process);
// Lets go of what is left of an ended program: whether it ended well.
bool collect(std::intptr_t process);
// What it wrote on its standard error (its first few KB), and lets go of `said`.
std::string take_said(std::intptr_t said);

}  // namespace tovrel::platform
