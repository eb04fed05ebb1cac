#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/config.hpp"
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

// This guard's claim to be the only one running for its user.
struct Claim {
  std::unique_ptr<platform::GuardLock> lock;  // held while the guard runs
  std::string refused;                        // another guard runs: the one line that says which
  std::string warning;                        // it runs, but alone is not sure: why
};
// Claims the run, through the lock in the state folder of `paths`, for a
// guard watching its Downloads folder, started now.
Claim claim_the_run(const Paths& paths, const Clock& clock);

// `tovrel status`: whether a guard runs, which and since when, what it
// watches, and that `held` files are held in the quarantine folder of
// `paths`; 0 when one runs, 3 when none does (as service managers say), 1
// when that cannot be told.
int guard_status(const Paths& paths, const Clock& clock, std::size_t held,
                 std::vector<std::string>& lines, std::vector<std::string>& complaints);

}  // namespace tovrel
