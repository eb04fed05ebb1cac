#pragma once

#include <string>
#include <vector>

namespace tovrel {

// What the command line asks for besides guarding (parse_command_line's
// commands). The exit status: 0, 1 when it could not be done (one line on
// standard error says why), 2 for a command line it does not take (what is
// wrong, and "Try 'tovrel --help'.", on standard error).
int run_command(const std::vector<std::string>& args);

// The text of a JSON string, for the callers above and for tests.
std::string json_string(const std::string& text);

}  // namespace tovrel
