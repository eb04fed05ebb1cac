#pragma once

#include <optional>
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
// The alert of a file let through by a release, back in `folder`: not
// verified, and what the malware scanner found in it, if it found anything.
std::string released_message(const std::string& name, const std::string& folder,
                             const std::optional<Opinion>& found);
// The console line after the held alert of a file held for what it is.
std::string held_for_line(const std::string& name, const HeldFor& why);
// The line right after the held alert of a file held under another name
// than its own (another file of its name is held already).
std::string held_as_line(const std::string& held_as);
// A held file as a burst's summary names it: its own name, and the one it
// is held as when that is another.
std::string summary_name(const std::string& name, const std::string& held_as);

// The line for a move into the quarantine folder that failed with `error`:
// for want of access or of the file itself, the file's failure; anything
// else, a fault of the quarantine setup. `description` is the error's, as
// error_description gives it.
std::string failure_line(int error, const std::string& description);
// The line for a quarantine folder that could not be made or used.
std::string setup_failure_line(const std::string& description);

// The guard's own end: the console's last line, whatever ended it, and the
// desktop's notice of a guard that stopped for `why`.
std::string stopped_line(const std::string& downloads);
std::string stopped_message(const std::string& why);

}  // namespace tovrel
