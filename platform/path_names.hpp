#pragma once

#include <string>
#include <string_view>

namespace tovrel::platform {

// How a path is parted into the folder it names and its last name: at the
// last of `separators` ("/" on POSIX systems, "/\\" on Windows).

// The last name of `path`: all of it when it holds no separator.
inline std::string_view last_name(std::string_view path, std::string_view separators = "/") {
  const auto cut = path.find_last_of(separators);
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The folder `path` lies in: "." when it names none, "/" for a name at the
// top.
inline std::string folder_part(std::string_view path, std::string_view separators = "/") {
  const auto cut = path.find_last_of(separators);
  if (cut == std::string_view::npos) return ".";
  return cut == 0 ? std::string(path.substr(0, 1)) : std::string(path.substr(0, cut));
}

}  // namespace tovrel::platform
