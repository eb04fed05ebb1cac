#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/host.hpp"
#include "platform/tree_index.hpp"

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

std::optional<std::string> home_directory() {
  const char* home = std::getenv("HOME");
  return posix_home(home, home == nullptr ? account_home() : std::nullopt);
}

}  // namespace tovrel::platform
