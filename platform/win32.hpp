#pragma once

#include <string>
#include <string_view>

namespace tovrel::platform {

// The program speaks UTF-8 everywhere; Windows' wide API speaks UTF-16.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
// The C library's error number nearest to a Windows error code, so that
// errors read the same on every system.
int errno_from(unsigned long error);
// Windows' own description of an error code.
std::string system_message(unsigned long error);

}  // namespace tovrel::platform
