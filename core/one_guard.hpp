#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"
#include "core/record.hpp"
#include "core/second_opinion.hpp"
#include "platform/guard_lock.hpp"

namespace tovrel {

// What a running guard says of itself in its lock, for `tovrel status` and
// for a second guard: its process, since when it runs, what it watches.
struct GuardNote {
  std::uint64_t process = 0;
  std::int64_t since = 0;  // seconds since 1970
  std::string folder;
};
std::string guard_note_text(const GuardNote& note);
// The note a text holds; nullopt for any text that is not one (a guard
// that has only just taken its lock has not written it yet).
std::optional<GuardNote> read_guard_note(std::string_view text);

// What a running guard says of its malware scanner, for `tovrel status`:
// which guard it is (a note left by another is no word on this one), and
// since when the scanner's state is as it says.
struct ScannerNote {
  std::uint64_t process = 0;
  std::int64_t since = 0;  // seconds since 1970
  ScannerState state;
  bool operator==(const ScannerNote&) const = default;
};
std::string scanner_note_text(const ScannerNote& note);
// The note a text holds; nullopt for any text that is not one.
std::optional<ScannerNote> read_scanner_note(std::string_view text);
// Leaves the note at `path` whole, in place of the one there.
platform::Status leave_scanner_note(const std::string& path, const ScannerNote& note);

// This guard's claim to be the only one running for its user.
struct Claim {
  std::unique_ptr<platform::GuardLock> lock;  // held while the guard runs
  std::string refused;                        // another guard runs: the one line that says which
  std::string warning;                        // it runs, but alone is not sure: why
  // What taking the lock again needs: where it is (nullopt: no state
  // folder), and what the guard says of itself in it.
  std::optional<std::string> path;
  std::string about;
  bool unheld_said = false;  // that the lock is not held was said, and not yet that it is again
};
// Claims the run, through the lock in the state folder of `paths`, for a
// guard watching its Downloads folder, started now.
Claim claim_the_run(const Paths& paths, const Clock& clock);
// Keeps the claim, called once a second while the guard runs (its main
// thread wakes then anyway: a look at the lock file's name costs a stat).
// A lock file removed or replaced (by the user, by a cleaner) is taken
// again, so that a second guard is still refused and `status` finds this
// one; that is said once on `console`, as is a lock that cannot be taken
// again (it is tried again each time). False when another guard took it
// meanwhile: `ends` is then the line that says so, and this guard stops.
bool keep_the_run(Claim& claim, Console& console, const Clock& clock, std::string& ends);

// `tovrel status`: whether a guard runs, which and since when, what it
// watches, whether its malware scanner answers (and since when it does
// not), and that `held` files are held in the quarantine folder of
// `paths`; 0 when one runs, 3 when none does (as service managers say), 1
// when that cannot be told.
int guard_status(const Paths& paths, const Clock& clock, std::size_t held,
                 std::vector<std::string>& lines, std::vector<std::string>& complaints);

}  // namespace tovrel
