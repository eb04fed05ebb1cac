#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/console.hpp"
#include "core/host_rules.hpp"
#include "platform/thread_safety.hpp"

namespace tovrel {

inline constexpr const char* kAlertTitle = "📣 Tovrel Alert";

// What an alert is about, for the summary of alerts gathered in a burst.
// `found`: what the system's malware scanner found in a file; `released`: a
// file let through by a release.
enum class AlertKind { other, held, not_held, verified, found, released };

// Each notification the desktop is given. The alerts every system gets the
// same way (the start, a hold, a verdict) are `alert`; the others are
// Tovrel's own, and look as the desktop's conventions have it.
enum class Notice {
  alert,
  not_held,        // a file that is to be held and could not be
  released,        // a file let through by a release
  finding,         // what the malware scanner found in a file
  scanner_away,    // the malware scanner cannot be reached
  scanner_back,    // it answers again
  stopped,         // the guard stopped
  summary,         // alerts gathered in a burst
  urgent_summary,  // the same, a finding or a file not held among them
};
Notice notice_of(AlertKind kind);

// How a notification of Tovrel's own looks where the desktop has
// conventions for it (freedesktop.org's notifications, which notify-send
// speaks): it says which application it comes from, shows an icon by
// freedesktop.org's standard icon names (so that every icon theme has it),
// and is critical where the user must act: a critical notification stays
// until the user dismisses it.
struct Look {
  std::string_view icon;
  bool critical = false;
  bool operator==(const Look&) const = default;
};
inline constexpr std::string_view kAppName = "Tovrel";
// nullopt for Notice::alert, which is the title and the message alone.
std::optional<Look> look_of(Notice notice);

// How the desktop is told something: a notification is started and never
// waited for.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Starts a notification of `message`, titled kAlertTitle and looking as
  // `look` says where the desktop has conventions for it (nullopt: the
  // title and the message alone); `ended` is called, on any thread, once it
  // is over. What went wrong, when it could not be started (`ended` is never
  // called then).
  virtual std::optional<std::string> start(const std::string& message,
                                           const std::optional<Look>& look,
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
  // The files let through by a release, and the first few of their names.
  int released = 0;
  std::vector<std::string> released_names{};
  bool empty() const { return held + not_held + verified + other + found + released == 0; }
  // Whether the user must act on what it sums up: something found, or a
  // file not held.
  bool urgent() const { return found + not_held > 0; }
};
// The summary notification's message for the alerts gathered.
std::string summary_message(const AlertTally& tally);

// Notifications are kept few enough that a burst does not bury the desktop
// (or the notification daemon) under hundreds, and a file now and then is
// still shown on its own. A few are under way at once; and a critical one
// (a finding, a file not held) stays on the screen until it is dismissed,
// so only a few of those are raised in a while. Past either, a burst has
// begun: every alert is gathered until it is calm again, and then summed up
// in one notification (one every kSummaryEvery while it lasts).
//
// Time is given to it, so its tests step it. Called from any thread that
// alerts, from the thread that sees a notification end, and from the main
// thread once a second.
class AlertThrottle {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr int kAtOnce = 3;
  // How many critical notifications are raised within kCriticalWindow.
  static constexpr int kCritical = 3;
  static constexpr std::chrono::seconds kCriticalWindow{30};
  // A burst is over once this long passes without an alert.
  static constexpr std::chrono::milliseconds kCalm{1500};
  static constexpr std::chrono::seconds kSummaryEvery{10};

  // Whether the alert may be raised now; if not, it is gathered, with the
  // name of the file it is about.
  bool take(AlertKind kind, const std::string& name, Time now) TOVREL_EXCLUDES(mutex_);
  // A notice that is never gathered (the guard's own state) takes a place
  // whatever is under way.
  void take_anyway() TOVREL_EXCLUDES(mutex_);
  // The alert taken could not be raised after all.
  void give_back() TOVREL_EXCLUDES(mutex_);
  // A notification ended at `now`, and its place is free: what was
  // gathered, when its summary is due (a place is then taken for it).
  std::optional<AlertTally> ended(Time now) TOVREL_EXCLUDES(mutex_);
  // The same, asked once a second.
  std::optional<AlertTally> tick(Time now) TOVREL_EXCLUDES(mutex_);
  // From now on, what ends frees its place and nothing gathered is raised
  // (false: as before); what is gathered is dropped.
  void closing(bool closing) TOVREL_EXCLUDES(mutex_);

 private:
  std::optional<AlertTally> due(Time now) TOVREL_REQUIRES(mutex_);

  platform::Mutex mutex_;
  // The notifications under way: kAtOnce at most, but for notices that are
  // never gathered.
  int under_way_ TOVREL_GUARDED_BY(mutex_) = 0;
  // When the critical notifications of the last kCriticalWindow were raised.
  std::vector<Time> critical_ TOVREL_GUARDED_BY(mutex_);
  // Whether a burst is on, since when its alerts are gathered, and when the
  // last of them came.
  bool bursting_ TOVREL_GUARDED_BY(mutex_) = false;
  Time gathering_since_ TOVREL_GUARDED_BY(mutex_);
  Time last_alert_ TOVREL_GUARDED_BY(mutex_);
  // The alerts gathered since the last summary.
  AlertTally gathered_ TOVREL_GUARDED_BY(mutex_);
  bool closing_ TOVREL_GUARDED_BY(mutex_) = false;
};

// The alerts: the desktop notification for this host system, then the
// console alert line.
class Alerts {
 public:
  using Now = std::function<AlertThrottle::Time()>;
  // `notifier`: nullptr for a system without one. `now`: the time the
  // throttle goes by (a stepped test's own).
  Alerts(
      const HostRules& rules, Console& console, Notifier* notifier,
      Now now = [] { return std::chrono::steady_clock::now(); });

  // The notification is started, never waited for: a few are under way at
  // once, and alerts in a burst are gathered into one summary notification.
  // Never throws. Called from any thread (the main thread at start, and
  // whichever tells a verdict).
  void ualerts(const std::string& message, AlertKind kind = AlertKind::other,
               const std::string& name = {});

  // The desktop notification alone, for what the console says in its own
  // words already.
  void notify(const std::string& message, AlertKind kind = AlertKind::other,
              const std::string& name = {});

  // A notice of the guard's own state (the scanner away or back, the guard
  // stopped) on the desktop, whatever else is under way: never gathered.
  void notice(const std::string& message, Notice notice);

  // Raises the summary of what was gathered when it is due. Called by the
  // main thread once a second.
  void tick();

  // Gives the notifications under way up to `grace` to end, then ends them;
  // what is still gathered is dropped (the console has every alert). Called
  // by the main thread as the guard stops.
  void end_alerts(std::chrono::milliseconds grace);

 private:
  void raise(const std::string& message, Notice notice);
  void raise_summary(const std::optional<AlertTally>& gathered);
  // On the thread that saw a notification end.
  void ended();

  const HostRules& rules_;
  Console& console_;
  Notifier* notifier_;
  const Now now_;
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
