#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>

#include "platform/host.hpp"
#include "platform/win32.hpp"
#include "watch/tree_index.hpp"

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

namespace {
std::optional<std::string> known_folder(REFKNOWNFOLDERID which) {
  PWSTR path = nullptr;
  const HRESULT found = ::SHGetKnownFolderPath(which, KF_FLAG_DONT_VERIFY, nullptr, &path);
  std::optional<std::string> folder;
  if (SUCCEEDED(found) && path != nullptr) folder = narrow(path);
  ::CoTaskMemFree(path);
  return folder;
}
}  // namespace

// Users move it to another drive; the known folder says where it is now.
std::optional<std::string> desktop_download_folder() { return known_folder(FOLDERID_Downloads); }

std::optional<std::string> state_folder() {
  std::string local;
  if (const char* value = variable(L"LOCALAPPDATA", local)) return std::string(value) + "\\tovrel";
  const auto folder = known_folder(FOLDERID_LocalAppData);
  if (!folder) return std::nullopt;
  return *folder + "\\tovrel";
}

int append_line(const std::string& path, const std::string& line) {
  // Without FILE_WRITE_DATA, every write goes to the end.
  HANDLE file =
      ::CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_DATA, FILE_SHARE_READ,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return errno_from(::GetLastError());
  bool cut_short = false;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file, &size) && size.QuadPart > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(size.QuadPart - 1);
    at.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
    char last = '\n';
    DWORD got = 0;
    cut_short = ::ReadFile(file, &last, 1, &got, &at) && got == 1 && last != '\n';
  }
  std::string text(cut_short ? 1 : 0, '\n');
  text.append(line);
  DWORD written = 0;
  int error = 0;
  if (!::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    error = errno_from(::GetLastError());
  }
  ::CloseHandle(file);
  return error;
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
