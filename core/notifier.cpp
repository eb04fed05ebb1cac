#include "core/notifier.hpp"

#include <exception>

#include "core/logger.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"
#include "platform/toast.hpp"

namespace tovrel {

std::string applescript_escape(const std::string& message) {
  std::string escaped_message;
  escaped_message.reserve(message.size());
  for (char c : message) {
    if (c == '\\' || c == '"') escaped_message.push_back('\\');
    escaped_message.push_back(c);
  }
  return escaped_message;
}

std::string notify_send_body(const std::string& message) {
  std::string body;
  body.reserve(message.size());
  for (char c : message) {
    switch (c) {
      case '\\':
        body += "\\\\";
        break;
      case '&':
        body += "&amp;";
        break;
      case '<':
        body += "&lt;";
        break;
      case '>':
        body += "&gt;";
        break;
      default:
        body.push_back(c);
    }
  }
  return body;
}

namespace {
// Runs one desktop step; whatever fails in it becomes the one error line.
template <typename Step>
void desktop_step(const char* label, Step step) {
  try {
    step();
  } catch (const std::exception& e) {
    console_line(std::string(label) + " " + e.what());
  }
}

void run_tool(const char* label, const std::vector<std::string>& argv) {
  if (int error = platform::run_and_wait(argv); error != 0) {
    console_line(std::string(label) + " " + error_description(error, argv.front()));
  }
}
}  // namespace

void ualerts(const std::string& message) {
  const std::string current_os = platform::system_name();
  if (current_os == "Darwin") {
    desktop_step("[macOS Alert Error]", [&] {
      const std::string escaped_message = applescript_escape(message);
      run_tool("[macOS Alert Error]",
               {"osascript", "-e",
                "display notification \"" + escaped_message + "\" with title \"" +
                    applescript_escape(kAlertTitle) + "\""});
    });
  } else if (current_os == "Windows") {
    desktop_step("[Windows Alert Error]", [&] { platform::show_toast(kAlertTitle, message, 5); });
  } else if (current_os == "Linux") {
    desktop_step("[Linux Alert Error]", [&] {
      run_tool("[Linux Alert Error]", {"notify-send", kAlertTitle, notify_send_body(message)});
    });
  } else {
    console_line("[Unknown OS]" + message);
  }
  log_alerts(message);
}

}  // namespace tovrel
