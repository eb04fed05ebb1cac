#include "core/guard.hpp"

#include <utility>

#include "core/one_guard.hpp"
#include "platform/host.hpp"

namespace tovrel {

namespace {
// How long the notifications under way at a stop may take to end by
// themselves: long enough for a desktop busy at login to show the last of
// them (that Tovrel stopped, and why), short enough for a stop to be quick.
constexpr auto kAlertsGrace = std::chrono::milliseconds(2000);
}  // namespace

Guard::Guard(Paths paths)
    : paths_(std::move(paths)),
      rules_(HostRules::here()),
      notifier_(system_notifier(rules_)),
      alerts_(rules_, console_, notifier_.get()),
      opinion_(platform::system_malware_scanner(), console_, &alerts_),
      record_(paths_.record(), waits_, console_, Recorder::Writers::own_threads, &opinion_,
              &known_),
      tickets_(paths_.tickets(), clock_),
      screening_(rules_, console_, alerts_, mover_, judging_, record_, tickets_, clock_,
                 paths_.quarantine, &opinion_, &known_) {
  known_.add_from(record_at_start(paths_.record()));
  // What the scanner's state is, where `tovrel status` reads it. (A state
  // folder that cannot be written is said by the record and the lock.)
  opinion_.on_state([this](const ScannerState& state) {
    if (const auto note = paths_.scanner_note()) {
      (void)leave_scanner_note(*note, {platform::process_id(), seconds_of(clock_.now()), state});
    }
  });
}

// What still runs calls back into what is built before it, so it ends
// first: the files waiting for their contents (unsaid), the scanner's
// question in hand (ended at once, unsaid), the copy in hand (the partial copy goes;
// files that wait for their writers stay where they are, unsaid), the record (what is left is
// written without the hashes not made), then the notifications. So at a stop, and when the watch
// could not start.
Guard::~Guard() {
  judging_.stop();
  opinion_.stop();
  mover_.stop();
  record_.end();
  alerts_.end_alerts(kAlertsGrace);
}

}  // namespace tovrel
