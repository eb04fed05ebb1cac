#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tovrel::platform {

// The program speaks UTF-8 everywhere; Windows' wide API speaks UTF-16.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
// The C library's error number nearest to a Windows error code, so that
// errors read the same on every system.
int errno_from(unsigned long error);
// Windows' own description of an error code.
std::string system_message(unsigned long error);

// The failure a Windows error code stands for, as an Error of the platform's.
inline Error windows_error(unsigned long error, std::string detail = {}) {
  return Error{errno_from(error), std::move(detail)};
}
// The failure of the Windows call just made (GetLastError), read at once.
Error last_windows_error(std::string detail = {});

}  // namespace tovrel::platform
