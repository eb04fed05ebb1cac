#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/host.hpp"
#include "watch/tree_index.hpp"

namespace tovrel::platform {

std::uint64_t folder_inode(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return 0;
  return static_cast<std::uint64_t>(info.st_ino);
}

std::string native_system_name() {
  struct utsname name {};
  if (::uname(&name) != 0) return {};
  return name.sysname;
}

namespace {
std::optional<std::string> account_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}
}  // namespace

namespace {
// An XDG base folder: the variable when it holds an absolute path, else the
// default below the home folder.
std::optional<std::string> xdg_base(const char* variable, const char* below_home) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return std::string(value);
  const auto home = home_directory();
  if (!home) return std::nullopt;
  return *home + below_home;
}
}  // namespace

std::optional<std::string> desktop_download_folder() {
  const auto home = home_directory();
  const auto config = xdg_base("XDG_CONFIG_HOME", "/.config");
  if (!home || !config) return std::nullopt;
  std::ifstream file(*config + "/user-dirs.dirs");
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  return xdg_download_dir(text.str(), *home);
}

std::optional<std::string> state_folder() {
  const auto state = xdg_base("XDG_STATE_HOME", "/.local/state");
  if (!state) return std::nullopt;
  return *state + "/tovrel";
}

int append_line(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  struct stat status {};
  char last = '\n';
  const bool cut_short = ::fstat(fd, &status) == 0 && status.st_size > 0 &&
                         ::pread(fd, &last, 1, status.st_size - 1) == 1 && last != '\n';
  std::string text(cut_short ? 1 : 0, '\n');
  text.append(line);
  int error = 0;
  for (std::size_t done = 0; done < text.size() && error == 0;) {
    const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno != EINTR) error = errno;
    if (put > 0) done += static_cast<std::size_t>(put);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

std::optional<std::string> home_directory() {
  const char* home = std::getenv("HOME");
  return posix_home(home, home == nullptr ? account_home() : std::nullopt);
}

}  // namespace tovrel::platform
