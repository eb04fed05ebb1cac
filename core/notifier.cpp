#include "core/notifier.hpp"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/logger.hpp"
#include "core/text.hpp"
#include "platform/console.hpp"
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

namespace {

// "a, b, c and 4 others": the names kept of `count`.
std::string named(const std::vector<std::string>& names, int count) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) text.append(i > 0 ? ", " : "").append(names[i]);
  if (count > static_cast<int>(names.size())) {
    text += " and " + std::to_string(count - static_cast<int>(names.size())) + " others";
  }
  return text;
}

}  // namespace

std::string summary_message(const AlertTally& tally) {
  std::vector<std::string> lines;
  if (tally.held > 0) {
    std::string line = "📬Tovrel has held " + count_of(tally.held, "file", "files") + ": " +
                       named(tally.held_names, tally.held);
    if (tally.verified > 0) {
      line.append("; and verified ").append(count_of(tally.verified, "file", "files"));
    }
    lines.push_back(
        line.append(". 'tovrel list' shows ").append(tally.held == 1 ? "it." : "them."));
  } else if (tally.verified > 0) {
    lines.push_back("Tovrel has verified " + count_of(tally.verified, "file", "files") + ".");
  }
  if (tally.not_held > 0) {
    lines.push_back("⚠️Tovrel could not hold " + count_of(tally.not_held, "file", "files") +
                    ": " + named(tally.not_held_names, tally.not_held) +
                    (tally.not_held == 1 ? ". Do not open it before verifying it."
                                         : ". Do not open them before verifying them."));
  }
  if (tally.found > 0) {
    lines.push_back("🦠The malware scanner found something in " +
                    count_of(tally.found, "file", "files") + ": " +
                    named(tally.found_names, tally.found) +
                    (tally.found == 1 ? ". Do not open it." : ". Do not open them."));
  }
  if (tally.other > 0) {
    lines.push_back(count_of(tally.other, "other alert", "other alerts") + ".");
  }
  std::string message;
  for (const auto& line : lines) message.append(message.empty() ? "" : "\n").append(line);
  return message;
}

namespace {

// D-Bus gives up on a call after 25 s: a notifier still running after this
// waits for a daemon that will not answer.
constexpr auto kNotifierLimit = std::chrono::seconds(30);
// Of what a failed tool says, this many lines are shown.
constexpr std::size_t kToolLines = 5;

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
      (void)platform::write_line(platform::StandardStream::err,
                                 shown(how.said.substr(start, end - start)));
      ++lines;
    }
    start = end + 1;
  }
}

// notify-send or osascript: a program started for each notification.
class ProgramNotifier final : public Notifier {
 public:
  explicit ProgramNotifier(HostRules::Desktop desktop) : desktop_(desktop) {}

  std::optional<std::string> start(const std::string& message,
                                   std::function<void()> ended) override {
    std::vector<std::string> argv;
    if (desktop_ == HostRules::Desktop::osascript) {
      const std::string escaped_message = applescript_escape(message);
      argv = {"osascript", "-e",
              "display notification \"" + escaped_message + "\" with title \"" +
                  applescript_escape(kAlertTitle) + "\""};
    } else {
      argv = {"notify-send", kAlertTitle, notify_send_body(message)};
    }
    const auto started = programs_.start(argv, kNotifierLimit,
                                         [ended = std::move(ended)](const platform::Ended& how) {
                                           tell_why(how);
                                           ended();
                                         });
    if (!started) return error_description(started.error(), argv.front());
    return std::nullopt;
  }

  void end_all(std::chrono::milliseconds grace) override { programs_.end(grace); }

 private:
  HostRules::Desktop desktop_;
  platform::Programs programs_;
};

// A toast, shown for 5 s.
class ToastNotifier final : public Notifier {
 public:
  std::optional<std::string> start(const std::string& message,
                                   std::function<void()> ended) override {
    const auto shown_now = toasts_.show(kAlertTitle, message, 5, std::move(ended));
    if (!shown_now) return shown_now.detail();
    return std::nullopt;
  }
  void end_all(std::chrono::milliseconds grace) override { (void)grace; }

 private:
  platform::Toasts toasts_;
};

}  // namespace

std::unique_ptr<Notifier> system_notifier(const HostRules& rules) {
  switch (rules.desktop()) {
    case HostRules::Desktop::notify_send:
    case HostRules::Desktop::osascript:
      return std::make_unique<ProgramNotifier>(rules.desktop());
    case HostRules::Desktop::toast:
      return std::make_unique<ToastNotifier>();
    case HostRules::Desktop::none:
      break;
  }
  return nullptr;
}

bool AlertThrottle::take(AlertKind kind, const std::string& name) {
  platform::MutexLock lock(mutex_);
  if (under_way_ < kAtOnce) {
    ++under_way_;
    return true;
  }
  const auto keep = [&name](std::vector<std::string>& names) {
    if (!name.empty() && names.size() < AlertTally::kNamed) names.push_back(name);
  };
  switch (kind) {
    case AlertKind::held:
      ++gathered_.held;
      keep(gathered_.held_names);
      break;
    case AlertKind::not_held:
      ++gathered_.not_held;
      keep(gathered_.not_held_names);
      break;
    case AlertKind::verified:
      ++gathered_.verified;
      break;
    case AlertKind::other:
      ++gathered_.other;
      break;
    case AlertKind::found:
      ++gathered_.found;
      keep(gathered_.found_names);
      break;
  }
  return false;
}

void AlertThrottle::give_back() {
  platform::MutexLock lock(mutex_);
  --under_way_;
}

std::optional<AlertTally> AlertThrottle::ended() {
  platform::MutexLock lock(mutex_);
  if (closing_ || gathered_.empty()) {
    --under_way_;
    return std::nullopt;
  }
  return std::exchange(gathered_, AlertTally{});
}

void AlertThrottle::closing(bool closing) {
  platform::MutexLock lock(mutex_);
  closing_ = closing;
  gathered_ = {};
}

Alerts::Alerts(const HostRules& rules, Console& console, Notifier* notifier)
    : rules_(rules), console_(console), notifier_(notifier) {}

// Starts the desktop step for a place taken in the throttle; on failure,
// the place is given back and the error line said.
void Alerts::raise(const std::string& message) {
  std::optional<std::string> error;
  if (notifier_ == nullptr) {
    error = "no notifier on this system";
  } else {
    // The tools take text as UTF-8 and may end on anything else (notify-send does).
    error = notifier_->start(valid_utf8(message), [this] { ended(); });
  }
  if (error) {
    throttle_.give_back();
    console_.line(std::string(rules_.alert_error_label()) + " " + *error);
  }
}

// On the thread that saw a notification end.
void Alerts::ended() {
  if (const auto gathered = throttle_.ended()) raise(summary_message(*gathered));
}

void Alerts::ualerts(const std::string& message, AlertKind kind, const std::string& name) {
  if (rules_.alert_error_label() == nullptr) {
    console_.line("[Unknown OS]" + message);
  } else if (throttle_.take(kind, name)) {
    raise(message);
  }
  log_alerts(console_, message);
}

void Alerts::notify(const std::string& message, AlertKind kind, const std::string& name) {
  if (rules_.alert_error_label() != nullptr && throttle_.take(kind, name)) raise(message);
}

void Alerts::end_alerts(std::chrono::milliseconds grace) {
  throttle_.closing(true);
  if (notifier_ != nullptr) notifier_->end_all(grace);
  throttle_.closing(false);
}

}  // namespace tovrel
