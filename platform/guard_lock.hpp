#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace tovrel::platform {

// The guard that holds a lock: what it wrote in the lock file, and its
// process where the system tells.
struct LockHolder {
  std::optional<std::string> said;  // nullopt: the file cannot be read (another user's)
  std::uint64_t process = 0;        // 0: not told
};

// The lock that keeps one guard running for a user: a file, locked for as
// long as its guard runs (the system lets go of it when the guard ends,
// however it ends: no stale lock after a crash), holding the guard's own
// words about itself. Opened as a state file: a link or a FIFO in its place
// is refused (EINVAL).
//
// The lock is on the file, and the file is the lock only while it has its
// name: one removed or replaced (by the user, a cleaner) leaves its guard
// holding a file nobody finds, so the guard looks now and then whether it
// still holds the file at `path` (still_in_place), and takes it again.
class GuardLock {
 public:
  // Takes the lock at `path` (made if need be, for the user alone) and
  // writes `about` in it; EAGAIN when another guard holds it, `holder` then
  // saying which. Something that is no lock in its place (a link, a FIFO, a
  // file no guard holds that this user cannot write) is removed first; a
  // lock file this user cannot open is removed only where the system tells
  // that no guard holds it, and is otherwise why the lock is not taken.
  static Result<std::unique_ptr<GuardLock>> take(const std::string& path, const std::string& about,
                                                 LockHolder& holder);
  // The guard holding the lock at `path`; nullopt when no guard holds it.
  // Taking nothing, it never keeps a guard from starting.
  static Result<std::optional<LockHolder>> holder(const std::string& path);
  // Whether a guard of this user could take the lock at `path`: the file
  // there can be written, or else its folder (or the nearest folder on the
  // way to it that exists), where the guard would make it anew. A lock that
  // nobody holds tells nothing where no guard could have taken it.
  static Status could_take(const std::string& path);

  // Whether the file at the lock's path is still the one this lock holds:
  // false once it was removed or something else has its name; an error when
  // that cannot be looked at.
  Result<bool> still_in_place() const;

  ~GuardLock();
  GuardLock(const GuardLock&) = delete;
  GuardLock& operator=(const GuardLock&) = delete;

 private:
  GuardLock(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_;
  std::string path_;
};

}  // namespace tovrel::platform
