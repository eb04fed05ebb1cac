// The guard's lock on POSIX systems: a record lock (fcntl), which the system
// drops with the process, and which another process can test without
// taking it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.hpp"
#include "platform/guard_lock.hpp"

namespace tovrel::platform {

namespace {

constexpr std::size_t kMostSaid = 64 * 1024;

Result<UniqueFd> open_lock_file(const std::string& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return Error{errno == ELOOP ? EINVAL : errno, {}};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Error{errno, {}};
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

}  // namespace

Result<std::unique_ptr<GuardLock>> GuardLock::take(const std::string& path,
                                                   const std::string& about, std::string& held_by) {
  struct stat before {};
  const bool was_there = ::lstat(path.c_str(), &before) == 0;
  auto fd = open_lock_file(path, O_RDWR | O_CREAT);
  // Something else has its name (a link, a FIFO, a file the guard may not
  // write): a lock of its own takes its place, in the guard's own folder.
  // Only what failed is removed: another guard may have put its lock there
  // meanwhile, and then that one is taken, or found held.
  struct stat now {};
  if (!fd && was_there && (fd.error() == EINVAL || fd.error() == EACCES || fd.error() == EPERM) &&
      !S_ISDIR(before.st_mode) && ::lstat(path.c_str(), &now) == 0 && now.st_ino == before.st_ino &&
      now.st_dev == before.st_dev && ::unlink(path.c_str()) == 0) {
    fd = open_lock_file(path, O_RDWR | O_CREAT);
  }
  if (!fd) return fd.failure();
  struct flock lock = whole_file(F_WRLCK);
  if (::fcntl(fd->get(), F_SETLK, &lock) != 0) {
    if (errno != EACCES && errno != EAGAIN) return Error{errno, {}};
    held_by = said_in(fd->get());
    return Error{EAGAIN, {}};
  }
  if (::ftruncate(fd->get(), 0) != 0 ||
      ::pwrite(fd->get(), about.data(), about.size(), 0) != static_cast<ssize_t>(about.size())) {
    return Error{errno, {}};
  }
  return std::unique_ptr<GuardLock>(new GuardLock(fd->release()));
}

Result<std::optional<std::string>> GuardLock::holder(const std::string& path) {
  auto fd = open_lock_file(path, O_RDONLY);
  if (!fd) {
    if (fd.error() == ENOENT) return std::optional<std::string>();
    return fd.failure();
  }
  struct flock lock = whole_file(F_WRLCK);
  if (::fcntl(fd->get(), F_GETLK, &lock) != 0) return Error{errno, {}};
  if (lock.l_type == F_UNLCK) return std::optional<std::string>();
  return std::optional<std::string>(said_in(fd->get()));
}

GuardLock::~GuardLock() { ::close(static_cast<int>(handle_)); }

}  // namespace tovrel::platform
