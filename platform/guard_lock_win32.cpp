// The guard's lock on Windows: a byte range locked far past the file's end,
// so that the words in the file stay readable while it is held; the system
// lets go of it when the process ends. The guard keeps the file open without
// FILE_SHARE_DELETE, so that nothing removes it or puts another in its
// place while the guard runs.

#include <windows.h>

#include <cerrno>

#include "platform/guard_lock.hpp"
#include "platform/state_file_win32.hpp"
#include "platform/win32.hpp"

namespace tovrel::platform {

namespace {

constexpr DWORD kMostSaid = 64 * 1024;

OVERLAPPED lock_range() {
  OVERLAPPED at{};
  at.OffsetHigh = 0x40000000;
  return at;
}

std::string said_in(HANDLE file) {
  std::string said(kMostSaid, '\0');
  OVERLAPPED at{};
  DWORD got = 0;
  if (!::ReadFile(file, said.data(), kMostSaid, &got, &at)) got = 0;
  said.resize(got);
  return said;
}

// Which file `file` is: its volume and its index there.
bool identify(HANDLE file, BY_HANDLE_FILE_INFORMATION& info) {
  return ::GetFileInformationByHandle(file, &info) != 0;
}

}  // namespace

Result<std::unique_ptr<GuardLock>> GuardLock::take(const std::string& path,
                                                   const std::string& about, LockHolder& holder) {
  const auto opened = open_state_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (!opened) return opened.failure();
  HANDLE file = *opened;
  OVERLAPPED range = lock_range();
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
    const DWORD failed = ::GetLastError();
    if (failed == ERROR_LOCK_VIOLATION) holder = LockHolder{said_in(file), 0};
    ::CloseHandle(file);
    return Error{failed == ERROR_LOCK_VIOLATION ? EAGAIN : errno_from(failed), {}};
  }
  OVERLAPPED start{};
  DWORD written = 0;
  LARGE_INTEGER none{};
  if (!::SetFilePointerEx(file, none, nullptr, FILE_BEGIN) || !::SetEndOfFile(file) ||
      !::WriteFile(file, about.data(), static_cast<DWORD>(about.size()), &written, &start) ||
      written != about.size()) {
    const DWORD failed = ::GetLastError();
    ::CloseHandle(file);
    return windows_error(failed);
  }
  return std::unique_ptr<GuardLock>(new GuardLock(reinterpret_cast<std::intptr_t>(file), path));
}

Result<std::optional<LockHolder>> GuardLock::holder(const std::string& path) {
  const auto opened =
      open_state_file(path, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (!opened) {
    if (opened.error() == ENOENT) return std::optional<LockHolder>();
    return opened.failure();
  }
  HANDLE file = *opened;
  // Windows cannot test a lock without taking it: taken shared for a moment,
  // which a guard starting just then waits out (it tries again).
  OVERLAPPED range = lock_range();
  std::optional<LockHolder> held;
  if (::LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
    ::UnlockFileEx(file, 0, 1, 0, &range);
  } else {
    held = LockHolder{said_in(file), 0};
  }
  ::CloseHandle(file);
  return held;
}

// The user's own %LOCALAPPDATA%: where it cannot be written, the lock's own
// open says why.
Status GuardLock::could_take(const std::string&) { return {}; }

Result<bool> GuardLock::still_in_place() const {
  HANDLE named = ::CreateFileW(
      widen(path_).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) {
    const DWORD failed = ::GetLastError();
    if (failed == ERROR_FILE_NOT_FOUND || failed == ERROR_PATH_NOT_FOUND) return false;
    return Error{errno_from(failed), {}};
  }
  BY_HANDLE_FILE_INFORMATION held{}, found{};
  const bool told = identify(reinterpret_cast<HANDLE>(handle_), held) && identify(named, found);
  const DWORD failed = told ? 0 : ::GetLastError();
  ::CloseHandle(named);
  if (!told) return Error{errno_from(failed), {}};
  return held.dwVolumeSerialNumber == found.dwVolumeSerialNumber &&
         held.nFileIndexHigh == found.nFileIndexHigh && held.nFileIndexLow == found.nFileIndexLow;
}

GuardLock::~GuardLock() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

}  // namespace tovrel::platform
