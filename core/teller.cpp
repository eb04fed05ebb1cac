#include "core/teller.hpp"

#include "core/text.hpp"
#include "core/verdict_texts.hpp"

namespace tovrel {

Teller::Teller(Console& console, Alerts& alerts, HoldRecord& record, const Clock& clock,
               SecondOpinion* opinion)
    : console_(console), alerts_(alerts), record_(record), clock_(clock), opinion_(opinion) {}

void Teller::tell_verified(const std::string& filepath, const std::string& name, Detected detected,
                           const std::optional<Opinion>& said) {
  ConsoleGroup group(console_);
  if (detected == Detected::unsaid) console_.line(detected_line(filepath));
  alerts_.ualerts(verified_message(name), AlertKind::verified, shown(name));
  // A file the scanner did not look into is not known to be clean: so much
  // is said. (That it found nothing is what "verified" says already.)
  if (said && said->kind != Opinion::Kind::clean) console_.line(opinion_line(name, *said));
}

void Teller::tell_released(const std::string& filepath, const std::string& name,
                           const std::string& folder, Detected detected,
                           const std::optional<Opinion>& found) {
  ConsoleGroup group(console_);
  if (detected == Detected::unsaid) console_.line(detected_line(filepath));
  alerts_.ualerts(released_message(name, folder, found), AlertKind::released, shown(name));
}

void Teller::tell_hold(const std::string& filepath, const std::string& name, const Hold& hold,
                       const HeldFor& why, Detected detected) {
  {
    ConsoleGroup group(console_);
    if (detected == Detected::unsaid) console_.line(detected_line(filepath));
    if (!hold.failure.empty()) console_.line(hold.failure);
    if (hold.path) {
      alerts_.ualerts(held_message(name), AlertKind::held, summary_name(name, hold.held_as));
      // Another file of its name is held already: which one this is.
      if (!hold.held_as.empty() && hold.held_as != name) console_.line(held_as_line(hold.held_as));
      if (!why.kind.empty()) console_.line(held_for_line(name, why));
    } else {
      alerts_.ualerts(not_held_message(name), AlertKind::not_held, shown(name));
    }
    // Held for what the scanner found: what it found comes next, held or not.
    if (why.opinion && opinion_ != nullptr) {
      opinion_->tell(name, *why.opinion, hold.path.has_value());
    }
  }
  if (hold.path) {
    record_.add(filepath, hold.folder, hold.held_as, utc_text(clock_.now()), why.kind, hold.mode,
                why.opinion);
  }
}

}  // namespace tovrel
