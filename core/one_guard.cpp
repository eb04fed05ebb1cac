/*
 * Keeps a user to one running guard by means of a lock file, whose text says which process holds
 * it, since when, and which folder it watches. claim_the_run takes the lock at the start, and
 * keep_the_run goes on checking it with the same Claim, taking it again if the file was removed or
 * replaced. guard_status reads the same file from another process and puts it into words. All
 * three treat EAGAIN, or a holder found, as another guard, and other errors as not being able to
 * tell. What a guard says of its malware scanner lies in a second file, matched to the guard by
 * process number.
 */
#include "core/one_guard.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/fields.hpp"
#include "core/logger.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/host.hpp"

namespace tovrel {

namespace {

// The whole text has to be the number: "12x", " 12", "+12", an empty text and a value too large
// for the type all give nullopt, and so does "-5" for an unsigned type.
template <typename Number>
std::optional<Number> number_in(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Windows cannot test the lock without taking it for a moment: a status
// asked just then is waited out.
constexpr int kTries = 3;
// Three tries have two waits between them, so a caller is held up for about 200 ms at most.
constexpr auto kBetweenTries = std::chrono::milliseconds(100);

// "2026-12-16 21:09:05 (3 min ago)".
std::string time_and_age(std::int64_t seconds, std::int64_t now) {
  // A time that cannot be put as local time is shown as its plain number of seconds.
  return local_time_text(seconds, true).value_or(std::to_string(seconds)) + " (" +
         age_text(seconds, now) + ")";
}

std::string running_since(const GuardNote& note, std::int64_t now) {
  return "process " + std::to_string(note.process) + ", since " + time_and_age(note.since, now);
}

// Which guard holds the lock at `path`, as far as it can be told; empty
// when it has only just taken it, and not yet said who it is.
std::string which_guard(const platform::LockHolder& holder, const std::string& path,
                        std::int64_t now) {
  // The lock is held but its text could not be had: a process number of 0 stands for not known,
  // and is left out.
  if (!holder.said) {
    return (holder.process != 0 ? "process " + std::to_string(holder.process) + ", " : "") +
           "holding " + shown(path) + ", which this user cannot read";
  }
  // A text that is not a whole note gives the empty string, which callers put as a guard that is
  // starting or leave out.
  const auto note = read_guard_note(*holder.said);
  return note ? running_since(*note, now) + ", watching " + shown(note->folder) : std::string();
}

// Takes the lock at `path`, or finds who holds it. Windows' status takes it
// shared for a moment: a guard that finds it taken asks again.
platform::Result<std::unique_ptr<platform::GuardLock>> take_lock(const std::string& path,
                                                                 const std::string& about,
                                                                 platform::LockHolder& holder) {
  std::error_code made;
  // A failure here is not looked at; what the caller gets is the result of taking the lock.
  std::filesystem::create_directories(utf8_path(path).parent_path(), made);
  for (int tried = 1;; ++tried) {
    auto taken = platform::GuardLock::take(path, about, holder);
    // Only a lock held by someone else is worth another try. Any other error comes back at once,
    // and after the last try `holder` describes who has it.
    if (taken || taken.error() != EAGAIN || tried == kTries) return taken;
    std::this_thread::sleep_for(kBetweenTries);
  }
}

}  // namespace

std::string guard_note_text(const GuardNote& note) {
  // The folder last, whole: any name fits.
  return std::to_string(note.process) + "\n" + std::to_string(note.since) + "\n" + note.folder;
}

// Undoes guard_note_text. Only the first two newlines separate fields, so a folder whose name has
// a newline in it is read back whole. A text with fewer newlines, a time before 0 or an empty
// folder is no note.
std::optional<GuardNote> read_guard_note(std::string_view text) {
  const std::size_t first = text.find('\n');
  // The search must not run when the first newline is missing: npos + 1 wraps to 0 and would start
  // again at the beginning.
  const std::size_t second = first == std::string_view::npos ? first : text.find('\n', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto process = number_in<std::uint64_t>(text.substr(0, first));
  const auto since = number_in<std::int64_t>(text.substr(first + 1, second - first - 1));
  if (!process || !since || *since < 0 || second + 1 == text.size()) return std::nullopt;
  return GuardNote{*process, *since, std::string(text.substr(second + 1))};
}

namespace {

// A word's position is the value of its ScannerState::Reach, used as an index when writing and
// turned back when reading. The order must stay that of the enum.
constexpr std::string_view kReaches[] = {"none", "answers", "away"};
// A note is a line of a few fields: anything longer is not one.
constexpr std::size_t kScannerNoteSize = 64 * 1024;

}  // namespace

// One line of five fields parted by tabs. The two free texts are escaped, and read_scanner_note
// unescapes them; the newline at the end is its sign that the line was written whole.
std::string scanner_note_text(const ScannerNote& note) {
  return std::to_string(note.process) + "\t" + std::to_string(note.since) + "\t" +
         std::string(kReaches[static_cast<int>(note.state.reach)]) + "\t" +
         escaped_field(note.state.scanner) + "\t" + escaped_field(note.state.why) + "\n";
}

std::optional<ScannerNote> read_scanner_note(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;  // cut short
  text.remove_suffix(1);
  const auto fields = split_fields(text);
  if (fields.size() != 5) return std::nullopt;
  ScannerNote note;
  const auto process = number_field<std::uint64_t>(fields[0]);
  const auto since = number_field<std::int64_t>(fields[1]);
  const auto reach = std::find(std::begin(kReaches), std::end(kReaches), fields[2]);
  auto scanner = unescaped_field(fields[3]);
  auto why = unescaped_field(fields[4]);
  // Nothing is filled in until all five fields have been read, so a damaged note is refused as a
  // whole, never returned in part.
  if (!process || !since || reach == std::end(kReaches) || !scanner || !why) return std::nullopt;
  note.process = *process;
  note.since = *since;
  note.state.reach = static_cast<ScannerState::Reach>(reach - std::begin(kReaches));
  note.state.scanner = std::move(*scanner);
  note.state.why = std::move(*why);
  return note;
}

// Whole when `status` reads it: written under a hidden name, then named.
platform::Status leave_scanner_note(const std::string& path, const ScannerNote& note) {
  namespace fs = std::filesystem;
  const fs::path final_path = utf8_path(path);
  // In the same folder, so that the rename stays within one file system and puts the new note in
  // place of the old in one step.
  const fs::path hidden = final_path.parent_path() / ("." + utf8_of(final_path.filename()));
  std::error_code error;
  fs::create_directories(final_path.parent_path(), error);
  // append_line adds to what is there: a hidden file left by a write that was interrupted would
  // put two lines in the note, and the reader would refuse it.
  fs::remove(hidden, error);
  if (auto written = platform::append_line(utf8_of(hidden), scanner_note_text(note)); !written) {
    return written;
  }
  fs::rename(hidden, final_path, error);
  if (error) fs::remove(hidden, error);
  return platform::status_of(error.value());
}

namespace {

// What the guard `process` said of its malware scanner, for status; empty
// when it runs where it says nothing (no state folder).
std::string scanner_status(const Paths& paths, std::uint64_t process, std::int64_t now) {
  const auto path = paths.scanner_note();
  if (!path) return {};
  const auto text = platform::read_state_file(*path, kScannerNoteSize);
  if (!text) {
    if (text.error() == ENOENT) return scanner_unknown_line("it has left no word of it yet");
    return scanner_unknown_line(shown(*path) + ": " +
                                (text.error() == EINVAL ? std::string("it is not a regular file")
                                                        : std::strerror(text.error())));
  }
  const auto note = read_scanner_note(*text);
  if (!note) return scanner_unknown_line(shown(*path) + " is damaged");
  // The file may be from another guard than the one that holds the lock; its state is then not
  // passed off as this one's.
  if (note->process != process) {
    return scanner_unknown_line(shown(*path) + " is another Tovrel's (process " +
                                std::to_string(note->process) + ")");
  }
  return scanner_status_line(note->state, time_and_age(note->since, now));
}

}  // namespace

// Ends in one of four ways: with the lock; refused, because another guard holds it; with a
// warning, when the lock could not be tried; or with no path, where there is nothing to lock and
// keep_the_run has nothing to do.
Claim claim_the_run(const Paths& paths, const Clock& clock) {
  Claim claim;
  claim.path = paths.guard_lock();
  if (!claim.path) return claim;
  const std::int64_t now = seconds_of(clock.now());
  // Kept in the claim so that keep_the_run can take the lock again with the same words, the time
  // of the first start among them.
  claim.about = guard_note_text({platform::process_id(), now, paths.downloads});
  platform::LockHolder holder;
  auto taken = take_lock(*claim.path, claim.about, holder);
  if (taken) {
    claim.lock = std::move(*taken);
    return claim;
  }
  if (taken.error() != EAGAIN) {
    claim.warning = "Tovrel cannot tell whether another Tovrel runs: " +
                    error_description(taken.error(), *claim.path) +
                    (taken.error() == EINVAL ? " (it is not a regular file)" : "") +
                    ". It runs all the same.";
    // The warning has said it, so keep_the_run does not say it again while the lock stays out of
    // reach.
    claim.unheld_said = true;
    return claim;
  }
  const std::string which = which_guard(holder, *claim.path, now);
  claim.refused = "Tovrel is running already: " + (which.empty() ? "it is starting" : which) +
                  ". One runs at a time; 'tovrel status' tells of it.";
  return claim;
}

// Returns false, with the reason in `ends`, only when another guard holds the lock. A lock that
// cannot be taken for any other reason lets the run go on, and is tried again at the next call.
bool keep_the_run(Claim& claim, Console& console, const Clock& clock, std::string& ends) {
  if (!claim.path) return true;
  if (claim.lock) {
    // Where the lock file cannot be looked at, a second guard of this user
    // cannot take it either.
    const auto in_place = claim.lock->still_in_place();
    if (!in_place || *in_place) return true;
  }
  // Reached without a lock, or with one whose file is no longer the one at the path; a second
  // guard would not be stopped by that one.
  platform::LockHolder holder;
  auto taken = take_lock(*claim.path, claim.about, holder);
  const std::string path = shown(*claim.path);
  if (taken) {
    // unheld_said tells the two cases apart: the user has heard that the lock could not be had, or
    // hears only now that it was lost.
    console.line(claim.unheld_said
                     ? "Tovrel holds its lock " + path + " now: a second Tovrel is refused."
                     : "Tovrel's lock " + path +
                           " was removed or replaced: Tovrel took it again, so that a second "
                           "Tovrel is refused.");
    // The old lock object is let go only here, once the new one is in hand.
    claim.lock = std::move(*taken);
    claim.unheld_said = false;
    return true;
  }
  if (taken.error() == EAGAIN) {
    const std::string which = which_guard(holder, *claim.path, seconds_of(clock.now()));
    ends = "Tovrel stops: another Tovrel took its lock " + path + " meanwhile" +
           (which.empty() ? std::string() : " (" + which + ")") +
           ". One runs at a time; 'tovrel status' tells of it.";
    return false;
  }
  // Said once for each spell without the lock, though the lock is tried at each call; taking it
  // clears the flag.
  if (!claim.unheld_said) {
    console.line("Tovrel's lock " + path +
                 " was removed or replaced, and Tovrel cannot take it again: " +
                 error_description(taken.error(), *claim.path) +
                 (taken.error() == EINVAL ? " (it is not a regular file)" : "") +
                 ". Until it can, a second Tovrel may start; it tries again every second.");
    claim.unheld_said = true;
  }
  return true;
}

// Returns 0 when a guard runs, 3 when none does and 1 when it cannot be told. With 1 the reason is
// in `complaints` and `lines` is left as it was.
int guard_status(const Paths& paths, const Clock& clock, std::size_t held,
                 std::vector<std::string>& lines, std::vector<std::string>& complaints) {
  const auto path = paths.guard_lock();
  if (!path) {
    complaints.push_back(
        "there is no state folder (no home folder is known), so whether "
        "Tovrel runs cannot be told");
    return 1;
  }
  std::optional<platform::LockHolder> held_by;
  for (int tried = 1;; ++tried) {
    const auto holder = platform::GuardLock::holder(*path);
    if (!holder) {
      complaints.push_back(
          "whether Tovrel runs cannot be told: " + in_words(holder.error(), *path) +
          (holder.error() == EINVAL ? " (it is not a regular file)" : ""));
      return 1;
    }
    // Another round is made only for a holder whose text can be read but is not yet a note. Nobody
    // holding the lock, or a text this user cannot read, is an answer already.
    held_by = *holder;
    // Just taken, its words not written yet: a moment later they are.
    if (!held_by || !held_by->said || read_guard_note(*held_by->said) || tried == kTries) break;
    std::this_thread::sleep_for(kBetweenTries);
  }
  if (!held_by) {
    // Nobody holds it: but a guard that could not take it runs without.
    if (const auto could = platform::GuardLock::could_take(*path); !could) {
      complaints.push_back("whether Tovrel runs cannot be told: no Tovrel holds " + shown(*path) +
                           ", and a Tovrel of this user could not have taken it: " +
                           in_words(could.error(), could.detail()));
      return 1;
    }
  }
  const std::int64_t now = seconds_of(clock.now());
  const std::string holds = "It holds " + std::to_string(held) + (held == 1 ? " file" : " files") +
                            " in " + shown(paths.quarantine) + ".";
  if (!held_by) {
    lines.push_back("Tovrel is not running.");
    lines.push_back(holds);
    return 3;
  }
  const std::string which = which_guard(*held_by, *path, now);
  lines.push_back(which.empty() ? "Tovrel is running." : "Tovrel is running: " + which + ".");
  // Whose the scanner's note is, is told by the guard's own note, where it
  // can be read.
  const auto guard = held_by->said ? read_guard_note(*held_by->said) : std::nullopt;
  // Without a readable note there is no process number to match, so the scanner's line is left out
  // rather than guessed.
  if (guard) {
    if (std::string scanner = scanner_status(paths, guard->process, now); !scanner.empty()) {
      lines.push_back(std::move(scanner));
    }
  }
  lines.push_back(holds);
  return 0;
}

}  // namespace tovrel
