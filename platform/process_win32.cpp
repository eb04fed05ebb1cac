#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/process_system.hpp"
#include "platform/win32.hpp"

namespace tovrel::platform {

namespace {
// One argument as the C runtime's parser (CommandLineToArgvW) reads it back:
// quoted when it holds a space, a tab or a quote, with the backslashes before
// a quote, and before the closing quote, doubled.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}
}  // namespace

Result<Spawned> spawn_program(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& arg : argv) append_argument(line, widen(arg));
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE nothing = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nothing;
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  // Looked up as a command is: the program's folder, the system folders, PATH.
  const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  const DWORD error = ::GetLastError();
  if (nothing != INVALID_HANDLE_VALUE) ::CloseHandle(nothing);
  if (!started) return windows_error(error);
  ::CloseHandle(process.hThread);
  return Spawned{reinterpret_cast<std::intptr_t>(process.hProcess)};
}

bool await_end(std::intptr_t process, std::chrono::milliseconds limit) {
  const DWORD wait = limit == std::chrono::milliseconds::max()
                         ? INFINITE
                         : static_cast<DWORD>(std::min<std::int64_t>(limit.count(), INFINITE - 1));
  return ::WaitForSingleObject(reinterpret_cast<HANDLE>(process), wait) != WAIT_TIMEOUT;
}

void end_now(std::intptr_t process) { ::TerminateProcess(reinterpret_cast<HANDLE>(process), 1); }

bool collect(std::intptr_t process) {
  DWORD code = 1;
  ::GetExitCodeProcess(reinterpret_cast<HANDLE>(process), &code);
  ::CloseHandle(reinterpret_cast<HANDLE>(process));
  return code == 0;
}

// Its standard error is the program's own here.
std::string take_said(std::intptr_t said) {
  (void)said;
  return {};
}

}  // namespace tovrel::platform
