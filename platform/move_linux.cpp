#include <fcntl.h>
#include <signal.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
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
  for (;;) {
    ssize_t copied = ::copy_file_range(source, nullptr, target, nullptr, 1 << 30, 0);
    if (copied == 0) return true;
    if (copied > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return false;
  }
  // The kernel could not copy between these two: copy through a buffer,
  // from wherever copy_file_range stopped.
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
  const timespec times[2] = {info.st_atim, info.st_mtim};
  ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return finish(from, to);
}

// How long a copy across file systems waits for the file's writers to close it.
constexpr auto kWriterWait = std::chrono::seconds(10);

// A read lease can be had only while nobody has the file open for writing,
// and while it is held a writer's open waits for us. Its break notice comes
// as SIGIO, whose default action would end the program: we ignore it and
// simply finish the copy, which ends the lease.
bool lease_without_writers(int fd) {
  static std::once_flag quiet_sigio;
  std::call_once(quiet_sigio, [] { ::signal(SIGIO, SIG_IGN); });
  const auto deadline = std::chrono::steady_clock::now() + kWriterWait;
  for (;;) {
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return true;
    // No lease on this file system or for this user: the checks after the
    // copy are all there is.
    if (errno != EAGAIN) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

bool unchanged(const struct stat& before, const struct stat& after) {
  return same_file(before, after) && before.st_size == after.st_size &&
         before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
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
  if (!lease_without_writers(source.get())) {
    return failed(EBUSY, "it is still being written; it was left where it is");
  }
  if (::fstat(source.get(), &opened) != 0) return failed(errno);
  UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!target) return from_errno(errno);
  const timespec times[2] = {opened.st_atim, opened.st_mtim};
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

MoveResult move_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return MoveResult{Status::moved, 0, {}};
  }
  int error = errno;
  if (error == EINVAL || error == ENOSYS) {
    // A file system without no-replace renames: a hard link cannot replace
    // either, and then the old name goes.
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (::unlink(from.c_str()) == 0) return MoveResult{Status::moved, 0, {}};
      int unlink_error = errno;
      ::unlink(to.c_str());
      return failed(unlink_error);
    }
    error = errno;
  }
  if (error == EXDEV) return copy_file(from, to);
  return from_errno(error);
}

}  // namespace tovrel::platform
