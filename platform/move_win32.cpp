#include <windows.h>

#include "platform/move.hpp"
#include "platform/win32.hpp"

namespace tovrel::platform {

namespace {
using Status = MoveResult::Status;

bool taken(DWORD error) { return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; }

MoveResult failed(DWORD error) { return MoveResult{Status::failed, errno_from(error), {}}; }
}  // namespace

MoveResult move_no_replace(const std::string& from, const std::string& to) {
  const std::wstring source = widen(from);
  const std::wstring target = widen(to);
  // Without MOVEFILE_REPLACE_EXISTING an entry at `to` is never replaced.
  if (::MoveFileExW(source.c_str(), target.c_str(), 0)) return MoveResult{Status::moved, 0, {}};
  DWORD error = ::GetLastError();
  if (taken(error)) return MoveResult{Status::taken, 0, {}};
  if (error != ERROR_NOT_SAME_DEVICE) return failed(error);
  // Another volume: a copy that will not replace (a link is copied as a
  // link), then the source goes. A failed copy leaves nothing behind, and the
  // copy goes again if the source cannot.
  const DWORD attributes = ::GetFileAttributesW(source.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return MoveResult{Status::failed, EXDEV, "only files and links can be moved to another volume"};
  }
  if (!::CopyFileExW(source.c_str(), target.c_str(), nullptr, nullptr, nullptr,
                     COPY_FILE_FAIL_IF_EXISTS | COPY_FILE_COPY_SYMLINK)) {
    error = ::GetLastError();
    if (taken(error)) return MoveResult{Status::taken, 0, {}};
    ::DeleteFileW(target.c_str());
    return failed(error);
  }
  if (!::DeleteFileW(source.c_str())) {
    error = ::GetLastError();
    ::DeleteFileW(target.c_str());
    return failed(error);
  }
  return MoveResult{Status::moved, 0, {}};
}

}  // namespace tovrel::platform
