/*
 * Builds the console lines and alert texts as plain strings; nothing here prints or sends them.
 * File names and paths pass through shown() before they join the fixed wording, while
 * `description`, `why` and the kind of a held file go in exactly as the caller gives them.
 */
#include "core/verdict_texts.hpp"

#include <cerrno>

#include "core/text.hpp"

namespace tovrel {

std::string detected_line(const std::string& filepath) {
  // kDetected is a string_view, which + does not join to a string before C++26, so it is copied
  // into one first.
  std::string line(kDetected);
  return line.append(shown(filepath));
}

std::string held_message(const std::string& name) {
  return "📬Tovrel has held '" + shown(name) +
         "' for secondary review.\nIt has been moved to secure location.\n"
         "Please individually verify before proceeding";
}

std::string not_held_message(const std::string& name) {
  return "⚠️Tovrel could not hold '" + shown(name) +
         "' for secondary review.\nIt could not be moved to the secure location.\n"
         "Please do not open it before verifying it";
}

std::string verified_message(const std::string& name) {
  // Appended, not summed: GCC 12 at -O3 warns of an overlap in the sum.
  std::string message = "'";
  message += shown(name);
  message += "' has been verified.\nThis file may be used as intended.";
  return message;
}

std::string released_message(const std::string& name, const std::string& folder,
                             const std::optional<Opinion>& found) {
  std::string message =
      "↩️'" + shown(name) + "' is back in " + shown(folder) + ", where you released it.\n";
  if (found && found->kind == Opinion::Kind::found) {
    // The scanner's name alone, as its findings are told.
    const std::string scanner = found->scanner.substr(0, found->scanner.find(' '));
    // `scanner` ends before the first space: "Abc 1.2" is told as "Abc", and a name without a
    // space stays whole, since substr takes npos as the rest.
    return message + shown(scanner) + " found '" + shown(found->finding) +
           "' in it: open it only if you are sure it is safe.";
  }
  return message + "Tovrel let it through as you asked: it was not verified.";
}

std::string held_for_line(const std::string& name, const HeldFor& why) {
  return "Tovrel held '" + shown(name) + "': it is " + why.kind +
         (why.known_by == HeldFor::KnownBy::name ? ", which the system runs when it is opened."
                                                 : ", whatever its name.");
}

std::string held_as_line(const std::string& held_as) {
  return "It is held as '" + shown(held_as) + "'.";
}

std::string summary_name(const std::string& name, const std::string& held_as) {
  // The raw names are compared, before shown() can alter them. "a.sh" held as "a (1).sh" becomes
  // "a.sh (held as a (1).sh)"; an empty `held_as` means there is no other name to tell.
  if (held_as.empty() || held_as == name) return shown(name);
  return shown(name) + " (held as " + shown(held_as) + ")";
}

std::string failure_line(int error, const std::string& description) {
  // These three concern the file or the access to it; another error, such as ENOSPC for a full
  // disk, falls through to the setup wording.
  if (error == ENOENT || error == EACCES || error == EPERM) {
    return "Failed To Quarantined File " + description;
  }
  return setup_failure_line(description);
}

std::string setup_failure_line(const std::string& description) {
  return "Unexpected Error During Quarantine Setup: " + description;
}

std::string stopped_line(const std::string& downloads) {
  return "Tovrel stopped: " + shown(downloads) + " is no longer guarded.";
}

std::string stopped_message(const std::string& why) { return "⛔Tovrel stopped.\n" + why; }

}  // namespace tovrel
