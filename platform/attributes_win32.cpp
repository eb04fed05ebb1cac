// Windows records where a download came from in a stream beside the file,
// Zone.Identifier, as HostUrl=...; a copy takes its streams along itself.

#include <windows.h>

#include "platform/attributes.hpp"
#include "platform/beneath_win32.hpp"
#include "platform/win32.hpp"

namespace tovrel::platform {

std::optional<std::string> download_origin(const Place& file) {
  Chain way;
  if (!way.open(file, false)) return std::nullopt;
  // All three sharing modes are granted, so that a program holding the stream open for writing or
  // deletion does not by that make this open fail.
  HANDLE stream = ::CreateFileW((way.path() + L":Zone.Identifier").c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (stream == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  // The limit is tested before each read, so the text can pass it by one buffer less a byte: 65535
  // + 4096 = 69631 at most.
  while (text.size() < 65536 && ::ReadFile(stream, buffer, sizeof buffer, &got, nullptr) &&
         got > 0) {
    text.append(buffer, got);
  }
  ::CloseHandle(stream);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The prefix is 8 characters long: "HostUrl=abc" gives "abc", while a bare "HostUrl=" is
    // passed over and the search goes on.
    if (line.starts_with("HostUrl=") && line.size() > 8) return line.substr(8);
    start = end + 1;
  }
  return std::nullopt;
}

void copy_attributes(std::intptr_t source, std::intptr_t target) {
  (void)source;
  (void)target;
}

}  // namespace tovrel::platform
