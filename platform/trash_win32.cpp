// The Recycle Bin, through the shell: what Explorer's own Delete does.

#include <windows.h>

#include <shellapi.h>

#include <cerrno>

#include "platform/beneath_win32.hpp"
#include "platform/trash.hpp"
#include "platform/win32.hpp"

namespace tovrel::platform {

std::optional<std::string> home_trash() { return std::nullopt; }

Result<std::string> move_to_trash(const Place& file, const std::optional<std::string>&) {
  // The folders on the way are held meanwhile, so the path stays theirs.
  Chain way;
  if (const auto opened = way.open(file, false); !opened) return opened.failure();
  std::wstring path = way.path();
  // The shell takes no \\?\ path.
  if (path.starts_with(L"\\\\?\\UNC\\")) {
    path = L"\\\\" + path.substr(8);
  } else if (path.starts_with(L"\\\\?\\")) {
    path = path.substr(4);
  }
  // A drive without a Recycle Bin (a network share) is refused here, not
  // asked about in a window that a command line would wait on.
  SHQUERYRBINFO bin{};
  bin.cbSize = sizeof bin;
  const std::wstring drive = path.substr(0, path.find(L'\\') + 1);
  if (FAILED(::SHQueryRecycleBinW(drive.c_str(), &bin))) {
    return Error{EXDEV, "its drive has no Recycle Bin"};
  }
  // A list of paths, each ended by a NUL, the list by one more.
  path.push_back(L'\0');
  SHFILEOPSTRUCTW operation{};
  operation.wFunc = FO_DELETE;
  operation.pFrom = path.c_str();
  // Should the Recycle Bin still be out of reach, the shell would delete
  // for good without a word: asked to warn, it asks the user first.
  operation.fFlags =
      FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_SILENT | FOF_NOERRORUI | FOF_WANTNUKEWARNING;
  if (const int result = ::SHFileOperationW(&operation); result != 0) {
    return Error{EIO, "the shell answered " + std::to_string(result)};
  }
  if (operation.fAnyOperationsAborted) return Error{ECANCELED, "it was cancelled"};
  return std::string("the Recycle Bin");
}

}  // namespace tovrel::platform
