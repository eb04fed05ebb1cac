// The move on POSIX systems; what only some systems offer (a rename that
// will not replace, a copy inside the kernel, a lease that keeps writers
// out) comes from move_<system>.cpp through move_posix.hpp.

#include "platform/move_posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/fd.hpp"
#include "platform/move.hpp"

namespace tovrel::platform {

namespace {

using Status = MoveResult::Status;

MoveResult failed(int error, std::string detail = {}) {
  return MoveResult{Status::failed, error, std::move(detail)};
}

MoveResult from_errno(int error) {
  if (error == EEXIST) return MoveResult{Status::taken, 0, {}};
  return failed(error);
}

// Removes the source last; if that fails, the copy goes and the source stays.
MoveResult finish(const std::string& from, const std::string& to) {
  if (::unlink(from.c_str()) != 0) {
    int error = errno;
    ::unlink(to.c_str());
    return failed(error);
  }
  return MoveResult{Status::moved, 0, {}};
}

bool copy_contents(int source, int target) {
  if (const auto copied = kernel_copy(source, target)) return *copied;
  // The kernel could not copy between these two: copy through a buffer,
  // from wherever it stopped.
  std::vector<char> buffer(1 << 17);
  for (;;) {
    ssize_t got = ::read(source, buffer.data(), buffer.size());
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(target, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += put;
    }
  }
}

MoveResult copy_link(const std::string& from, const std::string& to, const struct stat& info) {
  std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
  ssize_t length = ::readlink(from.c_str(), target.data(), target.size());
  if (length < 0) return failed(errno);
  if (static_cast<std::size_t>(length) >= target.size()) return failed(ENAMETOOLONG);
  target[static_cast<std::size_t>(length)] = '\0';
  if (::symlink(target.data(), to.c_str()) != 0) return from_errno(errno);
  const timespec times[2] = {accessed(info), modified(info)};
  ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return finish(from, to);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

bool unchanged(const struct stat& before, const struct stat& after) {
  return same_file(before, after) && before.st_size == after.st_size &&
         modified(before).tv_sec == modified(after).tv_sec &&
         modified(before).tv_nsec == modified(after).tv_nsec;
}

MoveResult copy_file(const std::string& from, const std::string& to) {
  struct stat info {};
  if (::lstat(from.c_str(), &info) != 0) return failed(errno);
  if (S_ISLNK(info.st_mode)) return copy_link(from, to, info);
  if (!S_ISREG(info.st_mode)) {
    return failed(EXDEV, "only files and links can be moved to another file system");
  }
  // Non-blocking and no links: should the name become a FIFO or a link
  // meanwhile, the open returns at once instead of hanging or following it.
  UniqueFd source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!source) return failed(errno);
  struct stat opened {};
  if (::fstat(source.get(), &opened) != 0) return failed(errno);
  if (!S_ISREG(opened.st_mode) || !same_file(opened, info)) {
    return failed(EXDEV, "the file changed while it was being moved");
  }
  // A copy taken while the download is still written would be cut short, and
  // the rest would go into the file we delete.
  if (!wait_for_writers(source.get())) {
    return failed(EBUSY, "it is still being written; it was left where it is");
  }
  if (::fstat(source.get(), &opened) != 0) return failed(errno);
  UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!target) return from_errno(errno);
  const timespec times[2] = {accessed(opened), modified(opened)};
  bool written = copy_contents(source.get(), target.get()) &&
                 ::fchmod(target.get(), opened.st_mode & 07777) == 0 &&
                 ::futimens(target.get(), times) == 0 && ::fsync(target.get()) == 0;
  int error = errno;
  if (::close(target.release()) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) {
    ::unlink(to.c_str());
    return failed(error);
  }
  // Delete the source only if the copy is of all of it and the name still
  // leads to it (a browser may have renamed the finished download over it).
  struct stat after {};
  struct stat named {};
  if (::fstat(source.get(), &after) != 0 || !unchanged(opened, after) ||
      ::lstat(from.c_str(), &named) != 0 || !same_file(named, opened)) {
    ::unlink(to.c_str());
    return failed(EBUSY, "it changed while it was being copied; it was left where it is");
  }
  return finish(from, to);
}

}  // namespace

bool wait_until_quiet(int fd) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    struct stat info {};
    timespec now{};
    if (::fstat(fd, &info) != 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0) return true;
    const timespec written = modified(info);
    const auto since = std::chrono::seconds(now.tv_sec - written.tv_sec) +
                       std::chrono::nanoseconds(now.tv_nsec - written.tv_nsec);
    if (since >= 1s) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

MoveResult move_no_replace(const std::string& from, const std::string& to) {
  int error = rename_no_replace(from, to);
  if (error == 0) return MoveResult{Status::moved, 0, {}};
  if (error == EINVAL || error == ENOSYS) {
    // No rename that refuses to replace, here or on this file system: a
    // hard link cannot replace either (nor does it follow a link), and
    // then the old name goes.
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) {
      if (::unlink(from.c_str()) == 0) return MoveResult{Status::moved, 0, {}};
      int unlink_error = errno;
      ::unlink(to.c_str());
      return failed(unlink_error);
    }
    error = errno;
    // No hard link either (a file system without them, or a file of
    // another owner's where links are protected), though a rename would
    // do: the name is checked free, then the file renamed. Only another
    // writer in the quarantine folder could come between the two.
    if (error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == EMLINK) {
      struct stat existing {};
      if (::lstat(to.c_str(), &existing) == 0) return MoveResult{Status::taken, 0, {}};
      if (errno != ENOENT) return failed(errno);
      if (::rename(from.c_str(), to.c_str()) == 0) return MoveResult{Status::moved, 0, {}};
      error = errno;
    }
  }
  if (error == EXDEV) return copy_file(from, to);
  return from_errno(error);
}

}  // namespace tovrel::platform
