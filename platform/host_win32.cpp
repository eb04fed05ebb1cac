/*
 * Asks Windows for the user's folders, the process id and the local time, and reads and appends to
 * the program's state files. Environment values come in through variable() as UTF-8, and widen()
 * turns paths back into wide strings when a file is opened. append_line and read_state_file both
 * get their handle from open_state_file, which lets through only regular disk files, and must
 * close it themselves. File errors are returned as errno values.
 */
#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "platform/home_rules.hpp"
#include "platform/host.hpp"
#include "platform/state_file_win32.hpp"
#include "platform/win32.hpp"

namespace tovrel::platform {

std::string system_name() { return "Windows"; }

std::uint64_t process_id() { return ::GetCurrentProcessId(); }

namespace {
// The variable in UTF-8 (getenv would give the ANSI code page), or null.
const char* variable(const wchar_t* name, std::string& keep) {
  const wchar_t* value = ::_wgetenv(name);
  if (value == nullptr) return nullptr;
  // The pointer returned leads into `keep`, so it is good only while the caller's string lives
  // unchanged.
  keep = narrow(value);
  return keep.c_str();
}
}  // namespace

std::optional<std::string> home_directory() {
  std::string userprofile;
  std::string homedrive;
  std::string homepath;
  // Each variable needs a string of its own: with a shared one, a later call would overwrite what
  // an earlier pointer leads to.
  return windows_home(variable(L"USERPROFILE", userprofile), variable(L"HOMEDRIVE", homedrive),
                      variable(L"HOMEPATH", homepath));
}

namespace {
std::optional<std::string> known_folder(REFKNOWNFOLDERID which) {
  PWSTR path = nullptr;
  // KF_FLAG_DONT_VERIFY gives the path even when the folder does not exist. The system allocates
  // the string, so it is copied and then freed with CoTaskMemFree, which accepts null.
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

// On success the handle is the caller's to close; on failure none is left open.
Result<HANDLE> open_state_file(const std::string& path, DWORD access, DWORD disposition,
                               DWORD share) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, so that the attributes tested below are the
  // link's and not its target's.
  HANDLE file = ::CreateFileW(widen(path).c_str(), access, share, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_windows_error();
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    ::CloseHandle(file);
    return Error{EINVAL, {}};
  }
  return file;
}

Status append_line(const std::string& path, const std::string& line) {
  // Without FILE_WRITE_DATA, every write goes to the end.
  const auto opened = open_state_file(path, FILE_APPEND_DATA | FILE_READ_DATA, OPEN_ALWAYS);
  if (!opened) return opened.failure();
  HANDLE file = *opened;
  bool cut_short = false;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file, &size) && size.QuadPart > 0) {
    OVERLAPPED at{};
    // The offset of the last byte is split into 32-bit halves: for a size of 4294967297 bytes it
    // is 4294967296, which gives Offset 0 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(size.QuadPart - 1);
    at.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
    char last = '\n';
    DWORD got = 0;
    cut_short = ::ReadFile(file, &last, 1, &got, &at) && got == 1 && last != '\n';
  }
  // The missing line end goes out in the same write as the new line. An empty file, or one whose
  // last byte could not be read, gets none.
  std::string text(cut_short ? 1 : 0, '\n');
  text.append(line);
  DWORD written = 0;
  int error = 0;
  if (!::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    error = errno_from(::GetLastError());
  }
  ::CloseHandle(file);
  return status_of(error);
}

Result<std::string> read_state_file(const std::string& path, std::size_t most) {
  std::string text;
  const auto opened = open_state_file(path, GENERIC_READ, OPEN_EXISTING);
  if (!opened) return opened.failure();
  HANDLE file = *opened;
  int error = 0;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size)) {
    error = errno_from(::GetLastError());
  } else if (static_cast<std::uint64_t>(size.QuadPart) > most) {
    error = EFBIG;
  } else {
    text.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD got = 0;
    std::size_t done = 0;
    // Reads up to the size taken above. If the file has shrunk since, a read of 0 bytes ends the
    // loop and the text is cut to what came.
    while (done < text.size() &&
           ::ReadFile(file, text.data() + done, static_cast<DWORD>(text.size() - done), &got,
                      nullptr) &&
           got > 0) {
      done += got;
    }
    text.resize(done);
  }
  ::CloseHandle(file);
  if (error != 0) return Error{error, {}};
  return text;
}

std::optional<LocalTime> local_time(std::int64_t seconds) {
  const auto at = static_cast<std::time_t>(seconds);
  std::tm local{};
  // The Windows form takes the result first and returns 0 on success.
  if (::localtime_s(&local, &at) != 0) return std::nullopt;
  // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
  return LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                   local.tm_hour,        local.tm_min,     local.tm_sec};
}

}  // namespace tovrel::platform
