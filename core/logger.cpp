/*
 * Builds the text of alerts and of system errors, passing each path through shown() before it is
 * quoted.
 */
#include "core/logger.hpp"

#include <cstring>

#include "core/text.hpp"

namespace tovrel {

void log_alerts(Console& console, const std::string& message) {
  console.line("[ALERT] " + message);
}

std::string error_description(int error, std::string_view path, std::string_view other_path) {
  std::string text = "[Errno " + std::to_string(error) + "] " + std::strerror(error);
  if (!path.empty()) {
    // The second path appears only along with a first one; given alone it is left out.
    text.append(": '").append(shown(path)).append("'");
    if (!other_path.empty()) text.append(" -> '").append(shown(other_path)).append("'");
  }
  return text;
}

std::string in_words(int error, std::string_view path) {
  std::string text = std::strerror(error);
  if (!path.empty()) text.append(" (").append(shown(path)).append(")");
  return text;
}

}  // namespace tovrel
