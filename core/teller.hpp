#pragma once

#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/hold.hpp"
#include "core/notifier.hpp"
#include "core/record.hpp"
#include "core/second_opinion.hpp"

namespace tovrel {

// Whether a file's "Dectected New file" line is out already (said when it
// arrived, its verdict to come) or is to go out with its verdict.
enum class Detected { unsaid, said };

// Tells each verdict where the user is: the file's console lines together,
// its alert, what the scanner said of it, and, for a hold, the record.
// Called from whichever thread has the verdict: the delivery thread, the
// judging lane's thread, the copy lane's thread (a hold across file
// systems) or the scanner's thread. It keeps no state of its own.
class Teller {
 public:
  // `opinion`: the system's scanner, whose words on a file held for what it
  // found follow the alert; nullptr where there is none.
  Teller(Console& console, Alerts& alerts, HoldRecord& record, const Clock& clock,
         SecondOpinion* opinion);

  // A hold of the file, made or failed as `hold` says, and why it was held.
  void tell_hold(const std::string& filepath, const std::string& name, const Hold& hold,
                 const HeldFor& why, Detected detected);
  // A file found harmless; `said`: what the system's scanner said of it,
  // when it was asked.
  void tell_verified(const std::string& filepath, const std::string& name, Detected detected,
                     const std::optional<Opinion>& said = {});
  // A file let through by a release, back in `folder`; `found`: what the
  // scanner found in it when it was held, if anything.
  void tell_released(const std::string& filepath, const std::string& name,
                     const std::string& folder, Detected detected,
                     const std::optional<Opinion>& found);

 private:
  Console& console_;
  Alerts& alerts_;
  HoldRecord& record_;
  const Clock& clock_;
  SecondOpinion* opinion_;
};

}  // namespace tovrel
