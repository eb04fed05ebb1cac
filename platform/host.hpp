#pragma once

#include <optional>
#include <string>

namespace tovrel::platform {

// The operating system's name, read afresh at each call: "Linux", "Darwin",
// "Windows", or whatever another system calls itself.
std::string system_name();

// Makes system_name() answer `name` (nullopt: the real one again), so that
// every system's branch of screening and alerting runs on any host.
void override_system_name(std::optional<std::string> name);

// The user's home directory, by this system's rule; nullopt when none is known.
std::optional<std::string> home_directory();

// "~/x" with the home directory in place of the tilde; anything else, or a
// path when no home is known, stays as written.
std::string expand_home_relative(const std::string& path);

// The rules themselves, apart from where their inputs come from.
std::string expand_with_home(const std::string& path, const std::optional<std::string>& home);
// HOME without trailing slashes; else the account database's entry.
std::optional<std::string> posix_home(const char* home_variable,
                                      const std::optional<std::string>& account_home);
// USERPROFILE; else HOMEDRIVE followed by HOMEPATH.
std::optional<std::string> windows_home(const char* userprofile, const char* homedrive,
                                        const char* homepath);

}  // namespace tovrel::platform
