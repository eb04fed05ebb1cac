// The guard's lock on POSIX systems: a record lock (fcntl), which the system
// drops with the process, and which another process can test without
// taking it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fd.hpp"
#include "platform/guard_lock.hpp"
#include "platform/lock_holders.hpp"

namespace tovrel::platform {

namespace {

constexpr std::size_t kMostSaid = 64 * 1024;
// A lock file that loses its name each time it is taken (two guards
// clearing the way at once, a user at work) is taken again so many times.
constexpr int kMostTakes = 5;

Result<UniqueFd> open_lock_file(const std::string& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return Error{errno == ELOOP ? EINVAL : errno, {}};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return last_error();
  if (!S_ISREG(info.st_mode)) return Error{EINVAL, {}};
  return fd;
}

std::string said_in(int fd) {
  std::string said(kMostSaid, '\0');
  const ssize_t got = ::pread(fd, said.data(), said.size(), 0);
  said.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return said;
}

struct flock whole_file(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

bool same_file(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The guard holding the lock on the open file `fd`; nullopt when none does.
Result<std::optional<LockHolder>> holder_of(int fd) {
  struct flock lock = whole_file(F_WRLCK);
  if (::fcntl(fd, F_GETLK, &lock) != 0) return last_error();
  if (lock.l_type == F_UNLCK) return std::optional<LockHolder>();
  return std::optional<LockHolder>(
      LockHolder{said_in(fd), lock.l_pid > 0 ? static_cast<std::uint64_t>(lock.l_pid) : 0});
}

// The guard holding the lock on the regular file `info` at `path`, which
// this user cannot open as it would to take it: tested on the file opened
// for reading where it may be read, else as the system tells who locks it.
// ESTALE when another file has the name by then: nothing is known of this
// one.
Result<std::optional<LockHolder>> holder_of_file(const std::string& path, const struct stat& info) {
  auto fd = open_lock_file(path, O_RDONLY);
  if (fd) {
    struct stat opened {};
    if (::fstat(fd->get(), &opened) != 0) return last_error();
    if (!same_file(opened, info)) return Error{ESTALE, {}};
    return holder_of(fd->get());
  }
  if (fd.error() != EACCES) return fd.failure();
  const auto told =
      lock_holder(static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino));
  if (!told) return told.failure();
  if (!*told) return std::optional<LockHolder>();
  return std::optional<LockHolder>(LockHolder{std::nullopt, **told});
}

// Removes what is at `path`, if it is still the entry `info`: gone, or
// another in its place, there is nothing to remove.
Status remove_if_same(const std::string& path, const struct stat& info) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) return status_of(errno == ENOENT ? 0 : errno);
  if (!same_file(now, info)) return {};
  return status_of(::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno);
}

}  // namespace

Result<std::unique_ptr<GuardLock>> GuardLock::take(const std::string& path,
                                                   const std::string& about, LockHolder& holder) {
  for (int taking = 0; taking < kMostTakes; ++taking) {
    auto fd = open_lock_file(path, O_RDWR | O_CREAT);
    if (!fd) {
      // Something else has its name: a link, a FIFO, a file the guard may
      // not write. Only what is known to be no guard's lock is removed, for
      // a lock of the guard's own to take its place; and only while it is
      // the same entry, since another guard may have put its lock there
      // meanwhile (then that one is taken, or found held).
      const int failed = fd.error();
      struct stat info {};
      if ((failed != EINVAL && failed != EACCES && failed != EPERM) ||
          ::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
        return fd.failure();
      }
      if (S_ISREG(info.st_mode)) {
        // Another user's lock file may be held by that user's guard.
        const auto held = holder_of_file(path, info);
        if (!held && held.error() == ESTALE) continue;
        if (!held) return fd.failure();  // who holds it cannot be told: it stays
        if (*held) {
          holder = **held;
          return Error{EAGAIN, {}};
        }
      }
      if (!remove_if_same(path, info)) return fd.failure();
      continue;
    }
    struct flock lock = whole_file(F_WRLCK);
    if (::fcntl(fd->get(), F_SETLK, &lock) != 0) {
      if (errno != EACCES && errno != EAGAIN) return last_error();
      const auto held = holder_of(fd->get());
      holder = held && *held ? **held : LockHolder{said_in(fd->get()), 0};
      return Error{EAGAIN, {}};
    }
    // A file that lost its name meanwhile (removed by a guard that found it
    // in its way, or by the user) keeps out nobody: only the file at `path`
    // is the lock.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd->get(), &held) != 0) return last_error();
    if (::lstat(path.c_str(), &named) != 0 || !same_file(held, named)) continue;
    if (::ftruncate(fd->get(), 0) != 0 ||
        ::pwrite(fd->get(), about.data(), about.size(), 0) != static_cast<ssize_t>(about.size())) {
      return last_error();
    }
    return std::unique_ptr<GuardLock>(new GuardLock(fd->release(), path));
  }
  return Error{EBUSY, "it was replaced each time it was taken"};
}

Result<std::optional<LockHolder>> GuardLock::holder(const std::string& path) {
  auto fd = open_lock_file(path, O_RDONLY);
  if (fd) return holder_of(fd->get());
  if (fd.error() == ENOENT) return std::optional<LockHolder>();
  struct stat info {};
  if (fd.error() != EACCES || ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return fd.failure();
  }
  const auto held = holder_of_file(path, info);
  return held ? held : fd.failure();
}

Status GuardLock::could_take(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
      ::access(path.c_str(), W_OK) == 0) {
    return {};
  }
  // Its folder, or the nearest folder on the way to it that exists.
  std::string folder = path;
  for (;;) {
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos) return Error{ENOENT, path};
    folder.erase(std::max<std::size_t>(slash, 1));
    if (::stat(folder.c_str(), &info) == 0) break;
    if (errno != ENOENT || folder == "/") return last_error().with(folder);
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return last_error().with(folder);
  return {};
}

Result<bool> GuardLock::still_in_place() const {
  struct stat held {};
  struct stat named {};
  if (::fstat(static_cast<int>(handle_), &held) != 0) return last_error();
  if (::lstat(path_.c_str(), &named) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return last_error();
  }
  return same_file(held, named);
}

GuardLock::~GuardLock() { ::close(static_cast<int>(handle_)); }

}  // namespace tovrel::platform
