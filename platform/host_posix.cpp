#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "platform/fd.hpp"
#include "platform/home_rules.hpp"
#include "platform/host.hpp"

namespace tovrel::platform {

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

std::string system_name() {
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

std::optional<std::string> state_folder() {
  const auto state = xdg_base("XDG_STATE_HOME", "/.local/state");
  if (!state) return std::nullopt;
  return *state + "/tovrel";
}

namespace {
// 0, or why the file at `path`, open as `fd`, is not one to read or write.
int regular_or_why(int fd, struct stat& status) {
  if (::fstat(fd, &status) != 0) return errno;
  return S_ISREG(status.st_mode) ? 0 : EINVAL;
}

int open_state_file(const std::string& path, int flags, mode_t mode = 0) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  // A link in its place: nothing the program made.
  if (fd < 0 && errno == ELOOP) errno = EINVAL;
  return fd;
}
}  // namespace

Status append_line(const std::string& path, const std::string& line) {
  UniqueFd file(open_state_file(path, O_RDWR | O_APPEND | O_CREAT, 0600));
  if (!file) return last_error();
  const int fd = file.get();
  struct stat status {};
  if (const int error = regular_or_why(fd, status); error != 0) return Error{error, {}};
  char last = '\n';
  const bool cut_short =
      status.st_size > 0 && ::pread(fd, &last, 1, status.st_size - 1) == 1 && last != '\n';
  std::string text(cut_short ? 1 : 0, '\n');
  text.append(line);
  int error = 0;
  for (std::size_t done = 0; done < text.size() && error == 0;) {
    const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno != EINTR) error = errno;
    if (put > 0) done += static_cast<std::size_t>(put);
  }
  if (::close(file.release()) != 0 && error == 0) error = errno;
  return status_of(error);
}

namespace {
// At most `most` bytes of the regular file open as `file`.
Result<std::string> read_regular(const UniqueFd& file, std::size_t most) {
  if (!file) return last_error();
  struct stat status {};
  if (const int error = regular_or_why(file.get(), status); error != 0) return Error{error, {}};
  if (static_cast<std::uint64_t>(status.st_size) > most) return Error{EFBIG, {}};
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  for (;;) {
    if (done == text.size()) {
      // Grown since: the rest, as far as it is allowed to go.
      if (text.size() >= most) break;
      text.resize(std::min(most, text.size() + 4096));
    }
    const ssize_t got = ::read(file.get(), text.data() + done, text.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return last_error();
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  text.resize(done);
  return text;
}
}  // namespace

Result<std::string> read_state_file(const std::string& path, std::size_t most) {
  UniqueFd file(open_state_file(path, O_RDONLY));
  return read_regular(file, most);
}

// A user-dirs.dirs is a few lines; anything this large is none.
constexpr std::size_t kMostUserDirs = 1 << 20;

std::optional<std::string> desktop_download_folder() {
  const auto home = home_directory();
  const auto config = xdg_base("XDG_CONFIG_HOME", "/.config");
  if (!home || !config) return std::nullopt;
  // The user's own file, a link to it as good as the file; never a FIFO
  // that would keep the start waiting.
  const UniqueFd file(
      ::open((*config + "/user-dirs.dirs").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  const auto text = read_regular(file, kMostUserDirs);
  if (!text) return std::nullopt;
  return xdg_download_dir(*text, *home);
}

std::optional<std::string> home_directory() {
  const char* home = std::getenv("HOME");
  return posix_home(home, home == nullptr ? account_home() : std::nullopt);
}

std::optional<LocalTime> local_time(std::int64_t seconds) {
  const auto at = static_cast<std::time_t>(seconds);
  std::tm local{};
  ::tzset();
  if (::localtime_r(&at, &local) == nullptr) return std::nullopt;
  return LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                   local.tm_hour,        local.tm_min,     local.tm_sec};
}

}  // namespace tovrel::platform
