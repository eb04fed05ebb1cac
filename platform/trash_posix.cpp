// The desktop's trash on POSIX systems: the home trash of the freedesktop.org
// Trash layout, which the file managers, `gio trash` and trash-cli all read
// and restore from. A file's info file is made first, under a name nobody
// else has (O_EXCL), and only then is the file renamed in beside it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// Where `text` may be cut at or before `at` without splitting a UTF-8
// character.
std::size_t character_start(const std::string& text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) --at;
  return at;
}

// The n-th name to try in the trash: the name, then "setup (2).sh",
// "setup (3).sh", as the file managers name a second file of one name. Its
// info file is "NAME.trashinfo", and a name may be as long as the file
// system allows: one longer than `longest` is shortened before its
// extension (or at its end, when the extension is most of it), and the
// info file's Path= keeps the whole name, as the Trash layout allows.
std::string nth_name(const std::string& name, int n, std::size_t longest) {
  const std::string number = n == 0 ? "" : " (" + std::to_string(n + 1) + ")";
  const std::size_t dot = name.rfind('.');
  std::size_t cut = dot == std::string::npos || dot == 0 ? name.size() : dot;
  if (name.size() + number.size() <= longest) {
    return name.substr(0, cut) + number + name.substr(cut);
  }
  if (name.size() - cut + number.size() > longest / 2) cut = name.size();
  const std::size_t kept = character_start(name, longest - number.size() - (name.size() - cut));
  return name.substr(0, std::max<std::size_t>(kept, 1)) + number + name.substr(cut);
}

// The folder `name` in the trash, made for the user alone where there is
// none; never reached through a link (ELOOP, said as one).
Result<std::shared_ptr<const Folder>> part_of(const std::shared_ptr<const Folder>& trash,
                                              const char* name) {
  const int at = static_cast<int>(trash->handle());
  if (::mkdirat(at, name, 0700) != 0 && errno != EEXIST) {
    return last_error().with(trash->path() + "/" + name);
  }
  auto part = Folder::open_below(Place{trash, name});
  struct stat entry {};
  if (!part && ::fstatat(at, name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode)) {
    return Error{ELOOP, trash->path() + "/" + name +
                            " is a link, and tovrel follows no link into the Trash"};
  }
  if (!part) return Error{part.error(), trash->path() + "/" + name};
  return part;
}

Status write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return last_error();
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
  const auto from = open_parent_beneath(file);
  if (!from) return Error{vanished_or(from.error()), {}};
  const std::string& name = from->name;
  struct stat entry {};
  if (::fstatat(from->folder.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error{vanished_or(errno), {}};
  }
  if (!trash_path) return Error{ENOENT, "no home folder is known"};
  // The folders above the trash are the user's own data folders, links
  // and all, as every other program of the desktop takes them.
  std::error_code failed;
  std::filesystem::create_directories(std::filesystem::path(*trash_path).parent_path(), failed);
  if (::mkdir(trash_path->c_str(), 0700) != 0 && errno != EEXIST) {
    return last_error().with(*trash_path);
  }
  const auto trash = Folder::open(*trash_path);
  if (!trash) return Error{trash.error(), *trash_path};
  const auto files = part_of(*trash, "files");
  const auto info = part_of(*trash, "info");
  if (!files) return files.failure();
  if (!info) return info.failure();
  if ((*files)->device() != static_cast<std::uint64_t>(entry.st_dev)) {
    return Error{EXDEV, "the Trash, " + *trash_path + ", is on another file system"};
  }
  const auto folder = real_path(file.root->path());
  const std::string path = (folder ? *folder : file.root->path()) + "/" + file.relative;
  const std::string text =
      "[Trash Info]\nPath=" + url_escaped(path) + "\nDeletionDate=" + local_now() + "\n";
  const int info_fd = static_cast<int>((*info)->handle());
  const long name_max = ::fpathconf(info_fd, _PC_NAME_MAX);
  const std::size_t longest =
      (name_max > 0 ? static_cast<std::size_t>(name_max) : 255) - std::strlen(".trashinfo");
  for (int n = 0; n < kMostNames; ++n) {
    const std::string candidate = nth_name(name, n, longest);
    const std::string info_name = candidate + ".trashinfo";
    UniqueFd made(::openat(info_fd, info_name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made && errno == EEXIST) continue;
    if (!made) return last_error().with(*trash_path + "/info/" + info_name);
    Status written = write_all(made.get(), text);
    if (written && ::fsync(made.get()) != 0) written = last_error();
    if (::close(made.release()) != 0 && written) written = last_error();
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
