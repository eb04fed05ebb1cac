#include <windows.h>

#include <cstdlib>

#include "platform/host.hpp"
#include "platform/tree_index.hpp"
#include "platform/win32.hpp"

namespace tovrel::platform {

std::string native_system_name() { return "Windows"; }

namespace {
// The variable in UTF-8 (getenv would give the ANSI code page), or null.
const char* variable(const wchar_t* name, std::string& keep) {
  const wchar_t* value = ::_wgetenv(name);
  if (value == nullptr) return nullptr;
  keep = narrow(value);
  return keep.c_str();
}
}  // namespace

std::optional<std::string> home_directory() {
  std::string userprofile;
  std::string homedrive;
  std::string homepath;
  return windows_home(variable(L"USERPROFILE", userprofile), variable(L"HOMEDRIVE", homedrive),
                      variable(L"HOMEPATH", homepath));
}

std::uint64_t folder_inode(const std::string& path) {
  HANDLE folder =
      ::CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(folder, &info) &&
                     (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  ::CloseHandle(folder);
  if (!known) return 0;
  return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

}  // namespace tovrel::platform
