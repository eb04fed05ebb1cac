#include "core/verdict_texts.hpp"

#include <cerrno>

#include "core/text.hpp"

namespace tovrel {

std::string detected_line(const std::string& filepath) {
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

std::string held_for_line(const std::string& name, const HeldFor& why) {
  return "Tovrel held '" + shown(name) + "': it is " + why.kind +
         (why.known_by == HeldFor::KnownBy::name ? ", which the system runs when it is opened."
                                                 : ", whatever its name.");
}

std::string failure_line(int error, const std::string& description) {
  if (error == ENOENT || error == EACCES || error == EPERM) {
    return "Failed To Quarantined File " + description;
  }
  return setup_failure_line(description);
}

std::string setup_failure_line(const std::string& description) {
  return "Unexpected Error During Quarantine Setup: " + description;
}

}  // namespace tovrel
