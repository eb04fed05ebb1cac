#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace tovrel::platform {

// The lock that keeps one guard running for a user: a file, locked for as
// long as its guard runs (the system lets go of it when the guard ends,
// however it ends: no stale lock after a crash), holding the guard's own
// words about itself. Opened as a state file: a link or a FIFO in its place
// is refused (EINVAL).
class GuardLock {
 public:
  // Takes the lock at `path` (made if need be, for the user alone) and
  // writes `about` in it; EAGAIN when another guard holds it, with what
  // that one wrote in `held_by`.
  static Result<std::unique_ptr<GuardLock>> take(const std::string& path, const std::string& about,
                                                 std::string& held_by);
  // What the guard holding the lock at `path` wrote in it; nullopt when no
  // guard holds it. Taking nothing, it never keeps a guard from starting.
  static Result<std::optional<std::string>> holder(const std::string& path);

  ~GuardLock();
  GuardLock(const GuardLock&) = delete;
  GuardLock& operator=(const GuardLock&) = delete;

 private:
  explicit GuardLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

}  // namespace tovrel::platform
