#pragma once

#include <memory>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/console.hpp"
#include "core/host_rules.hpp"
#include "core/known_findings.hpp"
#include "core/mover.hpp"
#include "core/notifier.hpp"
#include "core/record.hpp"
#include "core/screening.hpp"
#include "core/second_opinion.hpp"
#include "core/tickets.hpp"
#include "core/whole_wait.hpp"

namespace tovrel {

// The guard as this host has it, built once: its rules, its console, its
// notifier, its mover and its record, and the alerts and the screening that
// do the work with them. Each part is one of core's small interfaces, so
// that tests build the same parts around fakes. It works in `paths`.
class Guard {
 public:
  explicit Guard(Paths paths);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  const Paths& paths() const { return paths_; }
  Console& console() { return console_; }
  Alerts& alerts() { return alerts_; }
  Screening& screening() { return screening_; }
  SecondOpinion& second_opinion() { return opinion_; }

 private:
  Paths paths_;
  HostRules rules_;
  StandardOutput console_;
  std::unique_ptr<Notifier> notifier_;
  Alerts alerts_;
  SystemClock clock_;
  SystemMover mover_;
  LaneWait waits_;    // the record's, for held files
  LaneWait judging_;  // the screening's, for the contents of new files
  SecondOpinion opinion_;
  // What the scanner found before, from the record at start on.
  KnownFindings known_;
  Recorder record_;
  Tickets tickets_;
  Screening screening_;
};

}  // namespace tovrel
