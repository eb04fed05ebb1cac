#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace tovrel::platform {

// The program's standard output and standard error.
enum class StandardStream { out, err };

// Writes `line` and a line end with one write, unbuffered: lines from the two
// threads and from spawned tools never interleave, and a pipe or the journal
// gets each line at once. Why not, when the line could not be written
// whole (the guard goes on without its console; a command that prints what
// was asked for says it failed).
Status write_line(StandardStream stream, std::string_view line);

// The arguments the program was started with, after its name, in UTF-8.
std::vector<std::string> command_line(int argc, char** argv);

// A console that goes away (its reader closed the pipe) must not end the
// program: from now on a line that cannot be written is dropped instead. A
// console missing from the start (a standard stream closed) is the null
// device, so that no file the program opens stands in its place.
void keep_going_without_console();

}  // namespace tovrel::platform
