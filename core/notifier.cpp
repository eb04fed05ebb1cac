/*
 * Turns what the guard has to say into desktop notifications, and holds them back when too many
 * come at once. An alert asks the throttle for a place. If it gets one, its message goes to the
 * notifier, whose callback frees the place once the notification is over; if not, it is counted in
 * a tally. That tally becomes one summary message, raised from such a callback or from the main
 * thread's tick. A place taken has to be freed exactly once, by the callback or by give_back when
 * the start failed, or the throttle's count drifts.
 */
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

// Works byte by byte: in UTF-8 a character beyond ASCII has only bytes of 0x80 and up, so none of
// them is taken for a quote or a backslash.
std::string applescript_escape(const std::string& message) {
  std::string escaped_message;
  escaped_message.reserve(message.size());
  for (char c : message) {
    if (c == '\\' || c == '"') escaped_message.push_back('\\');
    escaped_message.push_back(c);
  }
  return escaped_message;
}

// Everything is replaced in one pass, so the ampersand of an entity written here is not escaped
// again: R&D\x becomes R&amp;D\\x.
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

// The icons go by freedesktop.org's standard icon names, which every icon
// theme draws: a warning for what the user must look at, an error for a
// guard that stopped, and the security level's for the scanner's state (low
// while it is away, high once it is back).
constexpr struct {
  Notice notice;
  std::string_view icon;
  // Read by AlertThrottle::take too: an alert whose look is critical counts towards kCritical.
  bool critical;
} kLooks[] = {
    {Notice::not_held, "dialog-warning", true},
    {Notice::released, "dialog-warning", false},
    {Notice::finding, "dialog-warning", true},
    {Notice::scanner_away, "security-low", false},
    {Notice::scanner_back, "security-high", false},
    {Notice::stopped, "dialog-error", true},
    {Notice::summary, "dialog-information", false},
    {Notice::urgent_summary, "dialog-warning", true},
};

}  // namespace

std::optional<Look> look_of(Notice notice) {
  for (const auto& row : kLooks) {
    if (row.notice == notice) return Look{row.icon, row.critical};
  }
  return std::nullopt;
}

Notice notice_of(AlertKind kind) {
  switch (kind) {
    case AlertKind::not_held:
      return Notice::not_held;
    case AlertKind::found:
      return Notice::finding;
    case AlertKind::released:
      return Notice::released;
    // These three have no look of their own, so they go out as title and message alone, and the
    // throttle counts them as not critical.
    case AlertKind::other:
    case AlertKind::held:
    case AlertKind::verified:
      break;
  }
  return Notice::alert;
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
  // The throttle counts every alert it gathers but keeps at most kNamed names, so with 7 files and
  // 5 names kept the text ends in "and 2 others".
  if (count > static_cast<int>(names.size())) {
    text += " and " + std::to_string(count - static_cast<int>(names.size())) + " others";
  }
  return text;
}

}  // namespace

// One line for each kind that was counted, except that verified files join the line of the held
// ones when there are both. Two held and one verified give "held 2 files: a.sh, b.sh; and verified
// 1 file. 'tovrel list' shows them."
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
  if (tally.released > 0) {
    lines.push_back("↩️" + count_of(tally.released, "file", "files") + " you released " +
                    (tally.released == 1 ? "is" : "are") +
                    " back: " + named(tally.released_names, tally.released) + ". " +
                    (tally.released == 1 ? "It was" : "They were") + " not verified.");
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
    // A last line without a newline ends with the text; the next start then lies past the end, and
    // the loop stops.
    if (end == std::string::npos) end = how.said.size();
    if (end > start) {
      (void)platform::write_line(platform::StandardStream::err,
                                 shown(how.said.substr(start, end - start)));
      // Blank lines are passed over and do not use up the limit.
      ++lines;
    }
    start = end + 1;
  }
}

// notify-send or osascript: a program started for each notification.
class ProgramNotifier final : public Notifier {
 public:
  explicit ProgramNotifier(HostRules::Desktop desktop) : desktop_(desktop) {}

  std::optional<std::string> start(const std::string& message, const std::optional<Look>& look,
                                   std::function<void()> ended) override {
    std::vector<std::string> argv;
    if (desktop_ == HostRules::Desktop::osascript) {
      // (A script's notification shows the script runner's name and icon
      // alone: `look` has nothing to say there.)
      const std::string escaped_message = applescript_escape(message);
      argv = {"osascript", "-e",
              "display notification \"" + escaped_message + "\" with title \"" +
                  applescript_escape(kAlertTitle) + "\""};
    } else if (!look) {
      argv = {"notify-send", kAlertTitle, notify_send_body(message)};
    } else {
      argv = {"notify-send",
              "--app-name=" + std::string(kAppName),
              "--icon=" + std::string(look->icon),
              std::string("--urgency=") + (look->critical ? "critical" : "normal"),
              "--",
              kAlertTitle,
              notify_send_body(message)};
    }
    // A tool that starts and fails later still counts as ended: its reason is written first, then
    // the place is freed, which may start a summary on this same thread. Only a tool that could
    // not be started is told of by the return value.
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
  // A toast takes the title and the message alone, so the look goes unused.
  std::optional<std::string> start(const std::string& message, const std::optional<Look>&,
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

// Both command line tools share one class, as they differ only in the arguments built for them.
// Alerts::raise copes with the nullptr.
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

// Either takes a place and returns true, after which the caller must raise the notification, or
// adds the alert to the tally and returns false.
bool AlertThrottle::take(AlertKind kind, const std::string& name, Time now) {
  platform::MutexLock lock(mutex_);
  const bool critical = look_of(notice_of(kind)).value_or(Look{}).critical;
  // Has to come before the count below, or old critical notifications would use up the limit for
  // good.
  std::erase_if(critical_, [now](Time raised) { return now - raised >= kCriticalWindow; });
  // While a burst is on, even an alert that would find a free place is gathered, so that the
  // summary covers the whole burst. Critical ones have a second limit: after findings at 0, 1 and
  // 2 s, a fourth at 5 s starts a burst although the first three may be dismissed already. The one
  // from 0 s stops counting at 30 s.
  if (!bursting_ && under_way_ < kAtOnce &&
      (!critical || critical_.size() < static_cast<std::size_t>(kCritical))) {
    ++under_way_;
    if (critical) critical_.push_back(now);
    return true;
  }
  if (!bursting_) {
    bursting_ = true;
    gathering_since_ = now;
  }
  // Moves with each gathered alert, so kCalm runs from the latest one; gathering_since_ stays put
  // and limits how long the summary can be put off.
  last_alert_ = now;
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
    // Verified files and other alerts are summed up by number alone, so their names are not kept.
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
    case AlertKind::released:
      ++gathered_.released;
      keep(gathered_.released_names);
      break;
  }
  return false;
}

// Can bring the count above kAtOnce. Until it falls below that again, new alerts are gathered and
// no summary is due.
void AlertThrottle::take_anyway() {
  platform::MutexLock lock(mutex_);
  ++under_way_;
}

// Only frees the place: a summary that is waiting is picked up by the next tick or the next
// notification that ends. A critical alert's time stays in critical_.
void AlertThrottle::give_back() {
  platform::MutexLock lock(mutex_);
  --under_way_;
}

// Hands out the tally once a place is free and the burst is either calm or kSummaryEvery old. With
// an alert every second from 0 s on, a summary is due at 10 s and again at 20 s; if the last one
// came at 4 s, it is due from 5.5 s.
std::optional<AlertTally> AlertThrottle::due(Time now) {
  const bool calm = now - last_alert_ >= kCalm;
  if (closing_ || under_way_ >= kAtOnce || gathered_.empty() ||
      (!calm && now - gathering_since_ < kSummaryEvery)) {
    // The last summary took everything and nothing has come since: the burst ends here without
    // another one.
    if (calm && gathered_.empty()) bursting_ = false;
    return std::nullopt;
  }
  // The summary's place is taken under the same lock that empties the tally, so no other thread
  // can take either in between.
  ++under_way_;
  gathering_since_ = now;
  if (calm) bursting_ = false;
  return std::exchange(gathered_, AlertTally{});
}

// The place is freed before due looks: with three under way, the summary can use the one that has
// just ended.
std::optional<AlertTally> AlertThrottle::ended(Time now) {
  platform::MutexLock lock(mutex_);
  --under_way_;
  return due(now);
}

std::optional<AlertTally> AlertThrottle::tick(Time now) {
  platform::MutexLock lock(mutex_);
  return due(now);
}

// Both calls empty the tally and end the burst, so what was gathered between them is dropped as
// well.
void AlertThrottle::closing(bool closing) {
  platform::MutexLock lock(mutex_);
  closing_ = closing;
  gathered_ = {};
  bursting_ = false;
}

Alerts::Alerts(const HostRules& rules, Console& console, Notifier* notifier, Now now)
    : rules_(rules), console_(console), notifier_(notifier), now_(std::move(now)) {}

// Starts the desktop step for a place taken in the throttle; on failure,
// the place is given back and the error line said.
void Alerts::raise(const std::string& message, Notice notice) {
  std::optional<std::string> error;
  if (notifier_ == nullptr) {
    error = "no notifier on this system";
  } else {
    // The tools take text as UTF-8 and may end on anything else (notify-send does).
    error = notifier_->start(valid_utf8(message), look_of(notice), [this] { ended(); });
  }
  // The notifier does not call back after a failed start, so this is the one place where the count
  // is put right.
  if (error) {
    throttle_.give_back();
    console_.line(std::string(rules_.alert_error_label()) + " " + *error);
  }
}

// The throttle has already taken the summary's place, so it goes straight to raise, without take.
void Alerts::raise_summary(const std::optional<AlertTally>& gathered) {
  if (gathered) {
    raise(summary_message(*gathered),
          gathered->urgent() ? Notice::urgent_summary : Notice::summary);
  }
}

// On the thread that saw a notification end.
void Alerts::ended() { raise_summary(throttle_.ended(now_())); }

void Alerts::tick() {
  if (rules_.alert_error_label() != nullptr) raise_summary(throttle_.tick(now_()));
}

void Alerts::ualerts(const std::string& message, AlertKind kind, const std::string& name) {
  // No label means a system whose desktop is not known: the throttle is left alone and the console
  // gets the message instead.
  if (rules_.alert_error_label() == nullptr) {
    console_.line("[Unknown OS]" + message);
  } else if (throttle_.take(kind, name, now_())) {
    raise(message, notice_of(kind));
  }
  // Reached whether the alert was raised or gathered, so a burst thins out the notifications but
  // not the log.
  log_alerts(console_, message);
}

void Alerts::notify(const std::string& message, AlertKind kind, const std::string& name) {
  if (rules_.alert_error_label() != nullptr && throttle_.take(kind, name, now_())) {
    raise(message, notice_of(kind));
  }
}

void Alerts::notice(const std::string& message, Notice notice) {
  if (rules_.alert_error_label() == nullptr) return;
  throttle_.take_anyway();
  raise(message, notice);
}

// Closing comes first because the notifications that end during the grace call ended(), which
// would otherwise raise a summary while the guard is stopping.
void Alerts::end_alerts(std::chrono::milliseconds grace) {
  throttle_.closing(true);
  if (notifier_ != nullptr) notifier_->end_all(grace);
  throttle_.closing(false);
}

}  // namespace tovrel
