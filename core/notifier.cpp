#include "core/notifier.hpp"

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/logger.hpp"
#include "core/text.hpp"
#include "platform/console.hpp"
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

std::string count_of(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string summary_message(const AlertTally& tally) {
  std::string message = "📬Tovrel has held ";
  message.append(count_of(tally.held, "file", "files"))
      .append(" and verified ")
      .append(count_of(tally.verified, "file", "files"))
      .append(" since its last notification.");
  if (tally.not_held > 0) {
    message.append("\n⚠️")
        .append(count_of(tally.not_held, "file", "files"))
        .append(" could not be held: do not open them before verifying them.");
  }
  if (tally.other > 0) {
    message.append("\n").append(count_of(tally.other, "other alert", "other alerts")).append(".");
  }
  return message.append("\nThe terminal lists each file.");
}

namespace {

// A few notifications under way at once: enough for a file now and then to
// be shown on its own, few enough that a burst does not bury the desktop
// (or the notification daemon) under hundreds.
constexpr int kAtOnce = 3;
// D-Bus gives up on a call after 25 s: a notifier still running after this
// waits for a daemon that will not answer.
constexpr auto kNotifierLimit = std::chrono::seconds(30);
// Of what a failed tool says, this many lines are shown.
constexpr std::size_t kToolLines = 5;

// The notifications under way, and the alerts gathered while there was no
// room for more.
class Desk {
 public:
  // Whether the alert may be raised now; if not, it is gathered.
  bool take(AlertKind kind) {
    std::lock_guard lock(mutex_);
    if (under_way_ < kAtOnce) {
      ++under_way_;
      return true;
    }
    switch (kind) {
      case AlertKind::held:
        ++gathered_.held;
        break;
      case AlertKind::not_held:
        ++gathered_.not_held;
        break;
      case AlertKind::verified:
        ++gathered_.verified;
        break;
      case AlertKind::other:
        ++gathered_.other;
        break;
    }
    return false;
  }
  // The alert taken could not be raised after all.
  void give_back() {
    std::lock_guard lock(mutex_);
    --under_way_;
  }
  // A notification ended: what was gathered meanwhile, to raise in its
  // place, if anything.
  std::optional<AlertTally> ended() {
    std::lock_guard lock(mutex_);
    if (closing_ || gathered_.empty()) {
      --under_way_;
      return std::nullopt;
    }
    return std::exchange(gathered_, AlertTally{});
  }
  void closing(bool closing) {
    std::lock_guard lock(mutex_);
    closing_ = closing;
    gathered_ = {};
  }

 private:
  std::mutex mutex_;
  int under_way_ = 0;
  AlertTally gathered_;
  bool closing_ = false;
};

Desk& desk() {
  static Desk the_desk;
  return the_desk;
}

const char* error_label(const std::string& current_os) {
  if (current_os == "Darwin") return "[macOS Alert Error]";
  if (current_os == "Windows") return "[Windows Alert Error]";
  if (current_os == "Linux") return "[Linux Alert Error]";
  return nullptr;
}

std::optional<std::string> raise(const std::string& current_os, const std::string& message);

// On the thread that saw a notification end.
void notification_ended(const std::string& current_os) {
  const auto gathered = desk().ended();
  if (!gathered) return;
  std::optional<std::string> error;
  try {
    error = raise(current_os, summary_message(*gathered));
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error) {
    desk().give_back();
    console_line(std::string(error_label(current_os)) + " " + *error);
  }
}

// A tool that failed says why on the error stream; anything else it says
// there (a library's warnings) is not the guard's to show. What it says
// comes from outside, and is shown so that no line of it reads as ours.
void tell_why(const platform::Ended& how) {
  if (!how.failed) return;
  std::size_t lines = 0;
  for (std::size_t start = 0; start < how.said.size() && lines < kToolLines;) {
    std::size_t end = how.said.find('\n', start);
    if (end == std::string::npos) end = how.said.size();
    if (end > start) {
      platform::write_line(platform::Console::err, shown(how.said.substr(start, end - start)));
      ++lines;
    }
    start = end + 1;
  }
}

std::optional<std::string> start_tool(const std::vector<std::string>& argv,
                                      const std::string& current_os) {
  auto ended = [current_os](const platform::Ended& how) {
    tell_why(how);
    notification_ended(current_os);
  };
  if (int error = platform::start_program(argv, kNotifierLimit, std::move(ended)); error != 0) {
    return error_description(error, argv.front());
  }
  return std::nullopt;
}

// Starts the desktop step; what went wrong, if it could not be started. The
// tools take text as UTF-8 and may end on anything else (notify-send does).
std::optional<std::string> raise(const std::string& current_os, const std::string& text) {
  const std::string message = valid_utf8(text);
  if (current_os == "Darwin") {
    const std::string escaped_message = applescript_escape(message);
    return start_tool({"osascript", "-e",
                       "display notification \"" + escaped_message + "\" with title \"" +
                           applescript_escape(kAlertTitle) + "\""},
                      current_os);
  }
  if (current_os == "Windows") {
    platform::show_toast(kAlertTitle, message, 5, [current_os] { notification_ended(current_os); });
    return std::nullopt;
  }
  return start_tool({"notify-send", kAlertTitle, notify_send_body(message)}, current_os);
}

}  // namespace

void ualerts(const std::string& message, AlertKind kind) {
  const std::string current_os = platform::system_name();
  const char* label = error_label(current_os);
  if (label == nullptr) {
    console_line("[Unknown OS]" + message);
  } else if (desk().take(kind)) {
    std::optional<std::string> error;
    try {
      error = raise(current_os, message);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error) {
      desk().give_back();
      console_line(std::string(label) + " " + *error);
    }
  }
  log_alerts(message);
}

void end_alerts(std::chrono::milliseconds grace) {
  desk().closing(true);
  platform::end_programs(grace);
  desk().closing(false);
}

}  // namespace tovrel
