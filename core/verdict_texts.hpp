#pragma once

#include <string>
#include <string_view>

#include "core/hold.hpp"

namespace tovrel {

// What the screening says of a file: its console lines and its alert
// messages, each name in them shown as the console shows names. The tests
// take the lines they expect from here too.

// The first line said of every file: kDetected, then the file's path.
inline constexpr std::string_view kDetected = "Dectected New file: ";
std::string detected_line(const std::string& filepath);

// The alert messages.
std::string held_message(const std::string& name);
std::string not_held_message(const std::string& name);
std::string verified_message(const std::string& name);
// The console line after the held alert of a file held for what it is.
std::string held_for_line(const std::string& name, const HeldFor& why);

// The line for a move into the quarantine folder that failed with `error`:
// for want of access or of the file itself, the file's failure; anything
// else, a fault of the quarantine setup. `description` is the error's, as
// error_description gives it.
std::string failure_line(int error, const std::string& description);
// The line for a quarantine folder that could not be made or used.
std::string setup_failure_line(const std::string& description);

}  // namespace tovrel
