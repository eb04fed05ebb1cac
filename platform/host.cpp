/*
 * Puts the home folder in place of a leading tilde, and works out the home and download folders
 * from text and variables that the caller hands in. Only expand_home_relative asks the system,
 * through home_directory(); the other results follow from the arguments alone.
 */
#include "platform/host.hpp"

#include "platform/home_rules.hpp"

#include <string_view>

namespace tovrel::platform {

std::string expand_home_relative(const std::string& path) {
  if (!path.starts_with("~/")) return path;
  return expand_with_home(path, home_directory());
}

std::string expand_with_home(const std::string& path, const std::optional<std::string>& home) {
  if (!path.starts_with("~/") || !home) return path;
  // Dropping only the tilde keeps the slash: "~/x" with "/home/a" gives "/home/a/x".
  return *home + path.substr(1);
}

std::optional<std::string> xdg_download_dir(const std::string& user_dirs, const std::string& home) {
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start < user_dirs.size()) {
    std::size_t end = user_dirs.find('\n', start);
    if (end == std::string::npos) end = user_dirs.size();
    std::string_view line(user_dirs.data() + start, end - start);
    // Moved on before parsing, so that each continue below goes to the next line.
    start = end + 1;
    auto skip_blanks = [&] {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    auto take = [&](std::string_view word) {
      if (!line.starts_with(word)) return false;
      line.remove_prefix(word.size());
      return true;
    };
    skip_blanks();
    if (!take("XDG_DOWNLOAD_DIR")) continue;
    skip_blanks();
    // A longer name such as XDG_DOWNLOAD_DIR_OLD passes the test above and fails here.
    if (!take("=")) continue;
    skip_blanks();
    if (!take("\"")) continue;
    const bool below_home = take("$HOME/");
    // A line refused here leaves an earlier assignment standing.
    if (!below_home && !line.starts_with('/')) continue;
    std::string value;
    for (std::size_t at = 0; at < line.size() && line[at] != '"'; ++at) {
      // An escaped quote is taken as text and does not end the value.
      if (line[at] == '\\' && at + 1 < line.size()) ++at;
      value.push_back(line[at]);
    }
    found = below_home ? home + "/" + value : value;
  }
  if (!found) return std::nullopt;
  std::string folder = *found;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string own = home;
  while (own.size() > 1 && own.back() == '/') own.pop_back();
  // With home "/home/a", the value "$HOME/" became "/home/a/"; trimmed, it equals home and counts
  // as unset.
  if (folder == own) return std::nullopt;
  return folder;
}

std::optional<std::string> posix_home(const char* home_variable,
                                      const std::optional<std::string>& account_home) {
  if (home_variable == nullptr) return account_home;
  std::string home = home_variable;
  while (!home.empty() && home.back() == '/') home.pop_back();
  // HOME of "/" becomes empty, so "~/x" expands to "/x".
  return home;
}

std::optional<std::string> windows_home(const char* userprofile, const char* homedrive,
                                        const char* homepath) {
  if (userprofile != nullptr) return std::string(userprofile);
  if (homedrive != nullptr && homepath != nullptr) {
    return std::string(homedrive) + homepath;
  }
  return std::nullopt;
}

}  // namespace tovrel::platform
