#include <windows.h>

#include "platform/move.hpp"
#include "platform/win32.hpp"

namespace tovrel::platform {

MoveResult move_no_replace(const std::string& from, const std::string& to) {
  using Status = MoveResult::Status;
  // Without MOVEFILE_REPLACE_EXISTING an entry at `to` is never replaced.
  if (::MoveFileExW(widen(from).c_str(), widen(to).c_str(), 0)) {
    return MoveResult{Status::moved, 0, {}};
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
    return MoveResult{Status::taken, 0, {}};
  }
  if (error == ERROR_NOT_SAME_DEVICE) return MoveResult{Status::elsewhere, EXDEV, {}};
  return MoveResult{Status::failed, errno_from(error), {}};
}

}  // namespace tovrel::platform
