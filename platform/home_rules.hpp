#pragma once

// How the home folder and the desktop's download folder are found, as rules
// apart from where their inputs come from (the environment, the account
// database, user-dirs.dirs): host_<system>.cpp reads the inputs, and tests
// give them by hand.

#include <optional>
#include <string>

namespace tovrel::platform {

// XDG_DOWNLOAD_DIR read from the text of a user-dirs.dirs file, as
// xdg-user-dirs reads it: the last assignment counts, "$HOME/..." is below
// `home`, anything else must be absolute, backslashes escape, and a value
// that is the home folder itself means none is set.
std::optional<std::string> xdg_download_dir(const std::string& user_dirs, const std::string& home);
// HOME without trailing slashes; else the account database's entry.
std::optional<std::string> posix_home(const char* home_variable,
                                      const std::optional<std::string>& account_home);
// USERPROFILE; else HOMEDRIVE followed by HOMEPATH.
std::optional<std::string> windows_home(const char* userprofile, const char* homedrive,
                                        const char* homepath);

}  // namespace tovrel::platform
