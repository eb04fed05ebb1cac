#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cerrno>
#include <string>

#include "platform/console.hpp"
#include "platform/win32.hpp"

namespace tovrel::platform {

// A console is written in UTF-16, so that emoji come out whatever its code
// page; a pipe or a file gets the UTF-8 bytes, as on every other system.
Status write_line(StandardStream stream, std::string_view line) {
  HANDLE handle =
      ::GetStdHandle(stream == StandardStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return Error{EBADF, {}};
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) {
    const std::wstring wide = widen(text);
    DWORD written = 0;
    if (!::WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr)) {
      return last_windows_error();
    }
    return {};
  }
  const char* at = text.data();
  DWORD left = static_cast<DWORD>(text.size());
  while (left > 0) {
    DWORD written = 0;
    if (!::WriteFile(handle, at, left, &written, nullptr)) {
      return last_windows_error();
    }
    if (written == 0) return Error{EIO, {}};
    at += written;
    left -= written;
  }
  return {};
}

// Windows hands main() its arguments in the code page: they are read again
// in UTF-16.
std::vector<std::string> command_line(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

// A write to a closed pipe fails here; it ends nothing.
void keep_going_without_console() {}

}  // namespace tovrel::platform
