#include "core/logger.hpp"

#include <cstring>

#include "core/text.hpp"
#include "platform/console.hpp"

namespace tovrel {

namespace {
std::recursive_mutex& console() {
  static std::recursive_mutex mutex;
  return mutex;
}
}  // namespace

ConsoleGroup::ConsoleGroup() : lock_(console()) {}

void console_line(std::string_view line) {
  std::lock_guard lock(console());
  platform::write_line(platform::Console::out, line);
}

void log_alerts(const std::string& message) { console_line("[ALERT] " + message); }

std::string error_description(int error, std::string_view path, std::string_view other_path) {
  std::string text = "[Errno " + std::to_string(error) + "] " + std::strerror(error);
  if (!path.empty()) {
    text.append(": '").append(shown(path)).append("'");
    if (!other_path.empty()) text.append(" -> '").append(shown(other_path)).append("'");
  }
  return text;
}

}  // namespace tovrel
