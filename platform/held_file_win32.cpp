// Held files on Windows: kept from running by the mark of the Internet.

#include <windows.h>

#include <cerrno>

#include "platform/beneath_win32.hpp"
#include "platform/held_file.hpp"
#include "platform/win32.hpp"

namespace tovrel::platform {

// Goes by the folder's present path, since the mark is a stream opened by a name made from the
// file's path. Each success gives nullopt, there being no permission bits to hand back.
Result<std::optional<std::uint32_t>> keep_from_running(const Folder& folder,
                                                       const std::string& name) {
  const std::wstring where = current_path(folder);
  if (where.empty()) return Error{ENOENT, {}};
  const std::wstring file = where + L"\\" + widen(name);
  const DWORD attributes = ::GetFileAttributesW(file.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_windows_error();
  // Folders and links are left unmarked, which counts as success.
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return std::optional<std::uint32_t>();
  }
  // A browser's own mark, with where the file came from, is kept as it is.
  HANDLE mark = ::CreateFileW((file + L":Zone.Identifier").c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (mark == INVALID_HANDLE_VALUE) {
    const DWORD failed = ::GetLastError();
    // CREATE_NEW makes the test for a mark and its creation one step, so a mark already there is
    // never overwritten.
    if (failed == ERROR_FILE_EXISTS || failed == ERROR_ALREADY_EXISTS) {
      return std::optional<std::uint32_t>();
    }
    return windows_error(failed);
  }
  // The array ends in a NUL that must not reach the stream: sizeof is 27, and 26 bytes are
  // written.
  static constexpr char kInternet[] = "[ZoneTransfer]\r\nZoneId=3\r\n";
  DWORD written = 0;
  const bool wrote = ::WriteFile(mark, kInternet, sizeof kInternet - 1, &written, nullptr) &&
                     written == sizeof kInternet - 1;
  // Read before CloseHandle, which may change the last error.
  const DWORD failed = ::GetLastError();
  ::CloseHandle(mark);
  if (!wrote) return windows_error(failed);
  return std::optional<std::uint32_t>();
}

Status keep_private(const Folder& folder) {
  (void)folder;
  return {};
}

}  // namespace tovrel::platform
