/*
 * Moves by full path instead of by folder descriptor, and sorts the Windows error into taken,
 * elsewhere or a failure.
 */
#include <windows.h>

#include "platform/beneath_win32.hpp"
#include "platform/move.hpp"
#include "platform/win32.hpp"

namespace tovrel::platform {

MoveResult move_no_replace(const Place& from, const Folder& into, const std::string& name) {
  Chain way;
  if (const auto opened = way.open(from, false); !opened) return opened.failure();
  const std::wstring target = current_path(into) + L'\\' + widen(name);
  // Without MOVEFILE_REPLACE_EXISTING an entry at the target is never replaced.
  if (::MoveFileExW(way.path().c_str(), target.c_str(), 0)) return Moved::moved;
  const DWORD error = ::GetLastError();
  if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
    return Moved::taken;
  }
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails with this error instead of
  // becoming a copy and delete.
  if (error == ERROR_NOT_SAME_DEVICE) return Moved::elsewhere;
  return windows_error(error);
}

}  // namespace tovrel::platform
