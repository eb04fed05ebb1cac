#pragma once

#include <chrono>
#include <string>

namespace tovrel {

inline constexpr const char* kAlertTitle = "📣 Tovrel Alert";

// What an alert is about, for the summary of alerts gathered in a burst.
enum class AlertKind { other, held, not_held, verified };

// The desktop notification for this host system, then the console alert
// line. The notification is started, never waited for: a few are under way
// at once, and alerts beyond those are gathered into one summary
// notification, raised when one of them ends. Never throws.
void ualerts(const std::string& message, AlertKind kind = AlertKind::other);

// Gives the notifications under way up to `grace` to end, then ends them;
// what is still gathered is dropped (the console has every alert).
void end_alerts(std::chrono::milliseconds grace);

struct AlertTally {
  int held = 0;
  int not_held = 0;
  int verified = 0;
  int other = 0;
  bool empty() const { return held + not_held + verified + other == 0; }
};
// The summary notification's message for the alerts gathered.
std::string summary_message(const AlertTally& tally);

// The message as the content of an AppleScript string literal: a backslash
// before every backslash and double quote, so it cannot end the literal.
std::string applescript_escape(const std::string& message);

// notify-send expands backslash escapes in the body, and notification daemons
// read the body as markup (a file named `<b>x</b>.txt` would lose its tags);
// this is the body that expands back to exactly `message` and shows it as
// plain text.
std::string notify_send_body(const std::string& message);

}  // namespace tovrel
