#pragma once

#include <filesystem>
#include <string>

namespace tovrel {

// The program names paths in UTF-8 on every system; std::filesystem takes
// them so only from char8_t (Windows would read a char path in its code page).
inline std::filesystem::path utf8_path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace tovrel
