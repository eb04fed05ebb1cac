#pragma once

#include <string>
#include <vector>

namespace tovrel {

// What the command line asks for besides guarding: --help, --version,
// `list [--json]` and `release NAME [--to DIR]`. The exit status: 0, 1 when
// it could not be done (one line on standard error says why), 2 for a
// command line it does not know (a usage line on standard error).
int run_command(const std::vector<std::string>& args);

// The texts, for the callers above and for tests.
std::string usage_text();
std::string json_string(const std::string& text);

}  // namespace tovrel
