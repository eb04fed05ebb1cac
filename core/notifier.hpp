#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/console.hpp"
#include "core/host_rules.hpp"
#include "platform/thread_safety.hpp"

namespace tovrel {

inline constexpr const char* kAlertTitle = "📣 Tovrel Alert";

// What an alert is about, for the summary of alerts gathered in a burst.
// `found`: what the system's malware scanner found in a file.
enum class AlertKind { other, held, not_held, verified, found };

// How the desktop is told something: a notification is started and never
// waited for.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Starts a notification of `message`, titled kAlertTitle; `ended` is
  // called, on any thread, once it is over. What went wrong, when it could
  // not be started (`ended` is never called then).
  virtual std::optional<std::string> start(const std::string& message,
                                           std::function<void()> ended) = 0;
  // Gives the notifications under way up to `grace` to end, then ends them.
  virtual void end_all(std::chrono::milliseconds grace) = 0;
};

// This system's notifier (notify-send, osascript or a toast); nullptr for a
// system that has none.
std::unique_ptr<Notifier> system_notifier(const HostRules& rules);

struct AlertTally {
  int held = 0;
  int not_held = 0;
  int verified = 0;
  int other = 0;
  // The files the malware scanner found something in.
  int found = 0;
  // The first few names found to hold malware, held, and not held, to say
  // them by name.
  static constexpr std::size_t kNamed = 5;
  std::vector<std::string> found_names{};
  std::vector<std::string> held_names;
  std::vector<std::string> not_held_names;
  bool empty() const { return held + not_held + verified + other + found == 0; }
};
// The summary notification's message for the alerts gathered.
std::string summary_message(const AlertTally& tally);

// A few notifications under way at once: enough for a file now and then to
// be shown on its own, few enough that a burst does not bury the desktop (or
// the notification daemon) under hundreds. Alerts beyond those are gathered,
// to be told in one summary when one of them ends. Called from any thread
// that alerts, and from the thread that sees a notification end.
class AlertThrottle {
 public:
  static constexpr int kAtOnce = 3;
  // Whether the alert may be raised now; if not, it is gathered, with the
  // name of the file it is about.
  bool take(AlertKind kind, const std::string& name = {}) TOVREL_EXCLUDES(mutex_);
  // The alert taken could not be raised after all.
  void give_back() TOVREL_EXCLUDES(mutex_);
  // A notification ended: what was gathered meanwhile, to raise in its
  // place, if anything (its place is then taken by that).
  std::optional<AlertTally> ended() TOVREL_EXCLUDES(mutex_);
  // From now on, what ends frees its place and nothing gathered is raised
  // (false: as before); what is gathered is dropped.
  void closing(bool closing) TOVREL_EXCLUDES(mutex_);

 private:
  platform::Mutex mutex_;
  // The notifications under way, of kAtOnce at most.
  int under_way_ TOVREL_GUARDED_BY(mutex_) = 0;
  // The alerts gathered since the last summary.
  AlertTally gathered_ TOVREL_GUARDED_BY(mutex_);
  bool closing_ TOVREL_GUARDED_BY(mutex_) = false;
};

// The alerts: the desktop notification for this host system, then the
// console alert line.
class Alerts {
 public:
  // `notifier`: nullptr for a system without one.
  Alerts(const HostRules& rules, Console& console, Notifier* notifier);

  // The notification is started, never waited for: a few are under way at
  // once, and alerts beyond those are gathered into one summary
  // notification, raised when one of them ends. Never throws. Called from
  // any thread (the main thread at start, and whichever tells a verdict).
  void ualerts(const std::string& message, AlertKind kind = AlertKind::other,
               const std::string& name = {});

  // The desktop notification alone, for what the console says in its own
  // words already.
  void notify(const std::string& message, AlertKind kind = AlertKind::other,
              const std::string& name = {});

  // Gives the notifications under way up to `grace` to end, then ends them;
  // what is still gathered is dropped (the console has every alert). Called
  // by the main thread as the guard stops.
  void end_alerts(std::chrono::milliseconds grace);

 private:
  void raise(const std::string& message);
  // On the thread that saw a notification end.
  void ended();

  const HostRules& rules_;
  Console& console_;
  Notifier* notifier_;
  AlertThrottle throttle_;
};

// The message as the content of an AppleScript string literal: a backslash
// before every backslash and double quote, so it cannot end the literal.
std::string applescript_escape(const std::string& message);

// notify-send expands backslash escapes in the body, and notification daemons
// read the body as markup (a file named `<b>x</b>.txt` would lose its tags);
// this is the body that expands back to exactly `message` and shows it as
// plain text.
std::string notify_send_body(const std::string& message);

}  // namespace tovrel
