// The copy on Windows, once the lane's waiter has the source open as
// itself, with leave to delete it but not to write it: nobody can write it
// until it is deleted through that very handle. The copy is made under a
// hidden name of its own and takes its final name only once it is whole,
// without replacing anything.

#include <windows.h>

#include <cerrno>
#include <string>

#include "platform/beneath_win32.hpp"
#include "platform/copy_lane_task.hpp"
#include "platform/whole_file_win32.hpp"
#include "platform/win32.hpp"

namespace tovrel::platform {

namespace {

// Copies the file open in `found` into `into` under its first free name,
// and deletes it.
MoveResult copy_file(FoundFile& found, const Folder& into, const CopyLane::Names& names,
                     std::string& name) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(found.file.get(), &info)) return last_windows_error();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return Error{EXDEV, "only files and links can be moved to another volume"};
  }
  const std::wstring folder = current_path(into);
  // Written in the lane's own folder, where no held file has its name.
  const std::wstring unfinished = folder + L'\\' + widen(CopyLane::kUnfinished);
  if (!::CreateDirectoryW(unfinished.c_str(), nullptr) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return last_windows_error();
  }
  const std::wstring partial =
      unfinished + L"\\copying-" + std::to_wstring(::GetCurrentProcessId());
  ::DeleteFileW(partial.c_str());
  // The lane's folder goes once nothing is in it.
  struct Tidy {
    const std::wstring& folder;
    ~Tidy() { ::RemoveDirectoryW(folder.c_str()); }
  } tidy{unfinished};
  if (!::CopyFileExW(found.way->path().c_str(), partial.c_str(), nullptr, nullptr, found.cancel,
                     COPY_FILE_FAIL_IF_EXISTS | COPY_FILE_COPY_SYMLINK)) {
    const DWORD error = ::GetLastError();
    ::DeleteFileW(partial.c_str());
    return windows_error(error);
  }
  for (int n = 0;; ++n) {
    name = names(n);
    if (name.empty()) {
      ::DeleteFileW(partial.c_str());
      return Moved::taken;
    }
    const std::wstring target = folder + L'\\' + widen(name);
    if (::MoveFileExW(partial.c_str(), target.c_str(), 0)) break;
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
    ::DeleteFileW(partial.c_str());
    return windows_error(error);
  }
  // The very file that was copied goes, through the handle it was read by.
  FILE_DISPOSITION_INFO gone{TRUE};
  if (!::SetFileInformationByHandle(found.file.get(), FileDispositionInfo, &gone, sizeof gone)) {
    const DWORD error = ::GetLastError();
    ::DeleteFileW((folder + L'\\' + widen(name)).c_str());
    return windows_error(error);
  }
  return Moved::moved;
}

}  // namespace

CopyTask::Next CopyTask::whole(FoundFile& found) {
  std::string name;
  const MoveResult result = copy_file(found, *into_, names_, name);
  // A file moved goes once its handle is closed, before it is told.
  let_others_in(found);
  end(result, name);
  return Next::done;
}

}  // namespace tovrel::platform
