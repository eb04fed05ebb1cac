#include "core/logger.hpp"

#include <cstring>

#include "core/text.hpp"
#include "platform/console.hpp"

namespace tovrel {

void StandardOutput::put(std::string_view text) {
  // A console that is gone (a closed pipe) costs the line, nothing more.
  (void)platform::write_line(platform::Console::out, text);
}

void log_alerts(Console& console, const std::string& message) {
  console.line("[ALERT] " + message);
}

std::string error_description(int error, std::string_view path, std::string_view other_path) {
  std::string text = "[Errno " + std::to_string(error) + "] " + std::strerror(error);
  if (!path.empty()) {
    text.append(": '").append(shown(path)).append("'");
    if (!other_path.empty()) text.append(" -> '").append(shown(other_path)).append("'");
  }
  return text;
}

}  // namespace tovrel
