#pragma once

#include <string>

namespace tovrel {

inline constexpr const char* kAlertTitle = "📣 Tovrel Alert";

// The desktop notification for this host system, then the console alert line.
// Never throws.
void ualerts(const std::string& message);

// The message as the content of an AppleScript string literal: a backslash
// before every backslash and double quote, so it cannot end the literal.
std::string applescript_escape(const std::string& message);

// notify-send expands backslash escapes in the body, and notification daemons
// read the body as markup (a file named `<b>x</b>.txt` would lose its tags);
// this is the body that expands back to exactly `message` and shows it as
// plain text.
std::string notify_send_body(const std::string& message);

}  // namespace tovrel
