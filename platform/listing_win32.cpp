#include <windows.h>

#include <vector>

#include "platform/beneath_win32.hpp"
#include "platform/listing.hpp"
#include "platform/win32.hpp"

namespace tovrel::platform {

// One call lists names, kinds and file ids together, as getdents does. The
// folder is reached through real folders only, held meanwhile.
Status list_directory(const Place& place, std::vector<DirEntry>& entries,
                      std::int64_t fresh_since) {
  // The listing gives each entry's times, in 100 ns since 1601.
  const std::int64_t since = fresh_since / 100 + 116444736000000000LL;
  Chain way;
  if (const auto opened = way.open(place, true); !opened) return opened.failure();
  HANDLE folder =
      ::CreateFileW(way.path().c_str(), FILE_LIST_DIRECTORY,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return last_windows_error();
  alignas(8) static thread_local unsigned char buffer[64 * 1024];
  int error = 0;
  for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;;
       kind = FileIdBothDirectoryInfo) {
    if (!::GetFileInformationByHandleEx(folder, kind, buffer, sizeof buffer)) {
      const DWORD last = ::GetLastError();
      if (last != ERROR_NO_MORE_FILES) error = errno_from(last);
      break;
    }
    for (const unsigned char* at = buffer;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        // A link or junction is an entry, never a folder to go into.
        const bool is_dir = (entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                            (entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        // A folder's change time moves with what is in it: its birth says.
        const bool fresh = fresh_since != 0 && (entry->CreationTime.QuadPart >= since ||
                                                (!is_dir && entry->ChangeTime.QuadPart >= since));
        entries.push_back(DirEntry{narrow(name), static_cast<std::uint64_t>(entry->FileId.QuadPart),
                                   is_dir, fresh});
      }
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
  ::CloseHandle(folder);
  return status_of(error);
}

}  // namespace tovrel::platform
