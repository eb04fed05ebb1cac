// The desktop's trash on POSIX systems: the home trash of the freedesktop.org
// Trash layout, which the file managers, `gio trash` and trash-cli all read
// and restore from. A file's info file is made first, under a name nobody
// else has (O_EXCL), and only then is the file renamed in beside it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "platform/beneath_posix.hpp"
#include "platform/fd.hpp"
#include "platform/host.hpp"
#include "platform/move.hpp"
#include "platform/trash.hpp"

namespace tovrel::platform {

namespace {

// Many files of one name in the trash are possible; this many is enough.
constexpr int kMostNames = 1000;

// A path as an info file's Path= holds it: every byte but '/' and those a
// URL needs not escape, as %XX.
std::string url_escaped(const std::string& path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xf]);
    }
  }
  return out;
}

// Now, in local time, as DeletionDate= has it.
std::string local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[32] = "";
  ::tzset();
  if (::localtime_r(&now, &local) != nullptr) {
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  }
  return text;
}

// The n-th name to try in the trash: the name, then "setup (2).sh",
// "setup (3).sh", as the file managers name a second file of one name.
std::string nth_name(const std::string& name, int n) {
  if (n == 0) return name;
  const std::size_t dot = name.rfind('.');
  const std::size_t cut = dot == std::string::npos || dot == 0 ? name.size() : dot;
  return name.substr(0, cut) + " (" + std::to_string(n + 1) + ")" + name.substr(cut);
}

// The folder `name` in the trash, made for the user alone where there is
// none; never reached through a link.
Result<std::shared_ptr<const Folder>> part_of(const std::shared_ptr<const Folder>& trash,
                                              const char* name) {
  if (::mkdirat(static_cast<int>(trash->handle()), name, 0700) != 0 && errno != EEXIST) {
    return Error{errno, {}};
  }
  return Folder::open_below(Place{trash, name});
}

Status write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return Error{errno, {}};
    done += static_cast<std::size_t>(put);
  }
  return {};
}

}  // namespace

std::optional<std::string> home_trash() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::string(data) + "/Trash";
  const auto home = home_directory();
  if (!home) return std::nullopt;
  return *home + "/.local/share/Trash";
}

Result<std::string> move_to_trash(const Place& file, const std::optional<std::string>& trash_path) {
  std::string name;
  UniqueFd from(open_parent_beneath(static_cast<int>(file.root->handle()), file.relative, name));
  struct stat entry {};
  if (!from || ::fstatat(from.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error{errno == ELOOP || errno == ENOTDIR ? ENOENT : errno, {}};
  }
  if (!trash_path) return Error{ENOENT, "no home folder is known"};
  // The folders above the trash are the user's own data folders, links
  // and all, as every other program of the desktop takes them.
  std::error_code failed;
  std::filesystem::create_directories(std::filesystem::path(*trash_path).parent_path(), failed);
  if (::mkdir(trash_path->c_str(), 0700) != 0 && errno != EEXIST) {
    return Error{errno, *trash_path};
  }
  const auto trash = Folder::open(*trash_path);
  if (!trash) return Error{trash.error(), *trash_path};
  const auto files = part_of(*trash, "files");
  const auto info = part_of(*trash, "info");
  if (!files || !info) return Error{files ? info.error() : files.error(), *trash_path};
  if ((*files)->device() != static_cast<std::uint64_t>(entry.st_dev)) {
    return Error{EXDEV, "the Trash, " + *trash_path + ", is on another file system"};
  }
  const auto folder = real_path(file.root->path());
  const std::string path = (folder ? *folder : file.root->path()) + "/" + file.relative;
  const std::string text =
      "[Trash Info]\nPath=" + url_escaped(path) + "\nDeletionDate=" + local_now() + "\n";
  const int info_fd = static_cast<int>((*info)->handle());
  for (int n = 0; n < kMostNames; ++n) {
    const std::string candidate = nth_name(name, n);
    const std::string info_name = candidate + ".trashinfo";
    UniqueFd made(::openat(info_fd, info_name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made && errno == EEXIST) continue;
    if (!made) return Error{errno, *trash_path + "/info/" + info_name};
    Status written = write_all(made.get(), text);
    if (written && ::fsync(made.get()) != 0) written = Error{errno, {}};
    if (::close(made.release()) != 0 && written) written = Error{errno, {}};
    const auto moved = written ? move_no_replace(file, **files, candidate)
                               : MoveResult(Error{written.error(), "its info file"});
    if (moved && *moved == Moved::moved) return *trash_path + "/files/" + candidate;
    ::unlinkat(info_fd, info_name.c_str(), 0);
    if (!moved) return moved.failure();
    if (*moved == Moved::elsewhere) {
      return Error{EXDEV, "the Trash, " + *trash_path + ", is on another file system"};
    }
  }
  return Error{EEXIST, "the Trash holds " + std::to_string(kMostNames) + " files of that name"};
}

}  // namespace tovrel::platform
