#include "core/filescanner.hpp"

#include <cerrno>
#include <filesystem>
#include <future>
#include <memory>
#include <string_view>

#include "core/program_kinds.hpp"
#include "core/text.hpp"
#include "platform/host.hpp"

namespace tovrel {

namespace {

// A move that failed for want of access or of the file itself is the file's
// failure; anything else is a fault of the quarantine setup.
std::string failure_line(int error, const std::string& description) {
  if (error == ENOENT || error == EACCES || error == EPERM) {
    return "Failed To Quarantined File " + description;
  }
  return "Unexpected Error During Quarantine Setup: " + description;
}

std::string detected_line(const std::string& filepath) {
  return "Dectected New file: " + shown(filepath);
}

constexpr int kMaxHeldNames = 10000;

// How a move into the quarantine folder ended, as the file is told.
Hold outcome(const platform::MoveResult& result, const std::string& filepath,
             const std::string& quarantined_path, const std::string& quarantine_dir) {
  if (platform::moved(result)) return Hold{quarantined_path, {}, nullptr, {}};
  if (result) {  // taken, every name of it
    return Hold{std::nullopt,
                failure_line(EEXIST, error_description(EEXIST, filepath, quarantine_dir) +
                                         " (no free name left for it)"),
                nullptr,
                {}};
  }
  std::string description = error_description(result.error(), filepath, quarantined_path);
  if (!result.detail().empty()) description += " (" + result.detail() + ")";
  return Hold{std::nullopt, failure_line(result.error(), description), nullptr, {}};
}

bool out_of_descriptors(const platform::MoveResult& result) {
  return !result && (result.error() == EMFILE || result.error() == ENFILE);
}

}  // namespace

bool suspiciousfile(const std::string& path) { return HostRules::here().suspicious(path); }

std::string extension_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (name.find_first_not_of('.') >= dot) return {};
  return std::string(name.substr(dot));
}

std::string lower_case(std::string_view text) {
  // Of all letters beyond ASCII only the Kelvin sign (U+212A) lower-cases to
  // an ASCII letter, "k"; no other can turn a name into one of our types.
  static constexpr std::string_view kelvin = "\xE2\x84\xAA";
  std::string lower;
  lower.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    char c = text[at];
    if (text.substr(at, kelvin.size()) == kelvin) {
      c = 'k';
      at += kelvin.size() - 1;
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    lower.push_back(c);
  }
  return lower;
}

std::string held_name(const std::string& name, int n, std::size_t name_max) {
  if (n == 0) return name;
  const std::string ext = extension_of(name);
  const std::string suffix = " (" + std::to_string(n) + ")" + ext;
  std::string stem = name.substr(0, name.size() - ext.size());
  if (stem.size() + suffix.size() > name_max) {
    std::size_t keep = name_max > suffix.size() ? name_max - suffix.size() : 0;
    // Cut before a whole character, never inside one.
    while (keep > 0 && keep < stem.size() &&
           (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) {
      --keep;
    }
    stem.resize(std::min(keep, stem.size()));
  }
  return stem + suffix;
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
         (why.by_name ? ", which the system runs when it is opened." : ", whatever its name.");
}

platform::MoveResult SystemMover::move(const platform::Place& from, const platform::Folder& into,
                                       const std::string& name) {
  return platform::move_no_replace(from, into, name);
}

void SystemMover::copy(platform::Place from, std::shared_ptr<const platform::Folder> into,
                       platform::CopyLane::Names names, platform::CopyLane::Done done) {
  lane_.add(std::move(from), std::move(into), std::move(names), std::move(done));
}

void SystemMover::retry(platform::Place from, std::shared_ptr<const platform::Folder> into,
                        platform::CopyLane::Names names, platform::CopyLane::Done done) {
  lane_.retry(std::move(from), std::move(into), std::move(names), std::move(done));
}

platform::Status HeldFolders::make(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code failed;
  // A folder that someone else creates meanwhile is as good as ours.
  if (!fs::exists(dir, failed) && !failed) fs::create_directories(dir, failed);
  return platform::status_of(failed.value());
}

platform::Result<std::shared_ptr<const platform::Folder>> HeldFolders::find(
    const std::string& dir) {
  std::lock_guard lock(mutex_);
  auto& held = folders_[dir];
  if (held && !held->removed() && held->still_at_its_path()) return held;
  // Moved elsewhere, perhaps into Downloads: what it held then stays known
  // as held files; what comes into it afterwards does not.
  if (held && !held->removed()) {
    const std::int64_t left = held->changed();
    former_.push_back({std::move(held), left});
  }
  held.reset();
  auto found = platform::Folder::open(dir);
  if (found) held = *found;
  return found;
}

bool HeldFolders::holds(const platform::Place& file) {
  std::lock_guard lock(mutex_);
  for (const auto& [dir, held] : folders_) {
    if (held && platform::changed_in(file, *held)) return true;
  }
  for (const auto& [folder, left] : former_) {
    const auto changed = platform::changed_in(file, *folder);
    if (changed && *changed < left) return true;
  }
  return false;
}

Screening::Screening(const HostRules& rules, Console& console, Alerts& alerts, Mover& mover,
                     WholeWait& judging, HoldRecord& record, Tickets& tickets, const Clock& clock,
                     std::string quarantine_dir)
    : rules_(rules),
      console_(console),
      alerts_(alerts),
      mover_(mover),
      judging_(judging),
      record_(record),
      tickets_(tickets),
      clock_(clock),
      quarantine_dir_(std::move(quarantine_dir)) {}

void Screening::hold_into(const std::string& filepath, const platform::Place& from,
                          std::function<void(const Hold&)> then) {
  hold_into(filepath, from, folders_.find(quarantine_dir_), std::move(then));
}

void Screening::hold_into(const std::string& filepath, const platform::Place& from,
                          platform::Result<std::shared_ptr<const platform::Folder>> found,
                          std::function<void(const Hold&)> then) {
  const std::string name = rules_.base_name(filepath);
  // Not there (yet, or any more): made, with its parents, and found again.
  if (!found && (found.error() == ENOENT || found.error() == ENOTDIR)) {
    if (const auto made = folders_.make(quarantine_dir_); !made) {
      return then(Hold{std::nullopt,
                       "Unexpected Error During Quarantine Setup: " +
                           error_description(made.error(), quarantine_dir_),
                       nullptr,
                       {}});
    }
    found = folders_.find(quarantine_dir_);
  }
  if (!found) {
    // Made, but not a folder one can hold in: as any move into it would
    // have said.
    return then(Hold{std::nullopt,
                     failure_line(found.error(), error_description(found.error(), filepath,
                                                                   quarantine_dir_ + "/" + name)),
                     nullptr,
                     {}});
  }
  const std::shared_ptr<const platform::Folder> into = *found;
  // Told where it is held, and in which folder, for the record.
  auto held = [into, then](Hold hold, const std::string& held_as) {
    if (hold.path) {
      hold.folder = into;
      hold.held_as = held_as;
    }
    then(hold);
  };
  auto names = [name](int n) { return n < kMaxHeldNames ? held_name(name, n) : std::string(); };
  for (int n = 0;; ++n) {
    const std::string held_as = names(n);
    if (held_as.empty()) break;
    const auto result = mover_.move(from, *into, held_as);
    if (result && *result == platform::Moved::taken) continue;
    const auto from_here = [names, n](int later) { return names(n + later); };
    const auto moved = [filepath, dir = quarantine_dir_, held](const platform::MoveResult& done,
                                                               const std::string& as) {
      held(outcome(done, filepath, dir + "/" + as, dir), as);
    };
    if (result && *result == platform::Moved::elsewhere) {
      return mover_.copy(from, into, from_here, moved);
    }
    // No descriptor to move it with now: later, never not at all.
    if (out_of_descriptors(result)) return mover_.retry(from, into, from_here, moved);
    return moved(result, held_as);
  }
  then(outcome(platform::Moved::taken, filepath, {}, quarantine_dir_));
}

std::optional<std::string> Screening::quarantine(const std::string& filepath) {
  const auto from = platform::place_of(filepath);
  if (!from) {
    console_.line(
        failure_line(from.error(), error_description(from.error(), filepath, quarantine_dir_)));
    return std::nullopt;
  }
  // The promise is kept by the callback alone: a lane that stops drops it,
  // and the wait ends.
  auto told = std::make_shared<std::promise<Hold>>();
  auto outcome = told->get_future();
  hold_into(filepath, *from, [told](const Hold& hold) { told->set_value(hold); });
  Hold hold;
  try {
    hold = outcome.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
  if (!hold.failure.empty()) console_.line(hold.failure);
  return hold.path;
}

void Screening::tell_verified(const std::string& filepath, const std::string& name,
                              bool detected_said) {
  ConsoleGroup group(console_);
  if (!detected_said) console_.line(detected_line(filepath));
  alerts_.ualerts(verified_message(name), AlertKind::verified);
}

void Screening::tell(const std::string& filepath, const std::string& name, const Hold& hold,
                     const HeldFor& why, bool detected_said) {
  {
    ConsoleGroup group(console_);
    if (!detected_said) console_.line(detected_line(filepath));
    if (!hold.failure.empty()) console_.line(hold.failure);
    if (hold.path) {
      alerts_.ualerts(held_message(name), AlertKind::held);
      if (!why.kind.empty()) console_.line(held_for_line(name, why));
    } else {
      alerts_.ualerts(not_held_message(name), AlertKind::not_held);
    }
  }
  if (hold.path) {
    record_.add(filepath, hold.folder, hold.held_as, utc_text(clock_.now()), why.kind);
  }
}

void Screening::hold_and_tell(const std::string& filepath, const std::string& name,
                              const platform::Place& file, const HeldFor& why, bool detected_said) {
  if (!file.root) {
    // Where it was is out of reach now: as good as gone.
    return tell(filepath, name,
                Hold{std::nullopt,
                     failure_line(
                         ENOENT, error_description(ENOENT, filepath, quarantine_dir_ + "/" + name)),
                     nullptr,
                     {}},
                why, detected_said);
  }
  // The quarantine folder inside the watched tree by a way the start could
  // not see (moved in, mounted there): what lies in it is held already, and
  // no download. (Only a file that would be held is looked at so: every
  // file it holds is one.)
  auto into = folders_.find(quarantine_dir_);  // found again, if it was moved
  if (folders_.holds(file)) return;
  // Released by the user a moment ago: this very file goes through, once.
  if (tickets_.let_through(file, name)) return tell_verified(filepath, name, detected_said);
  hold_into(filepath, file, std::move(into),
            [this, filepath, name, why, detected_said](const Hold& hold) {
              tell(filepath, name, hold, why, detected_said);
            });
}

void Screening::filescan(const std::string& filepath, const platform::Place& file) {
  const std::string name = rules_.base_name(filepath);
  if (suspiciousfile(filepath)) return hold_and_tell(filepath, name, file, {}, false);
  if (auto kind = runs_by_name(rules_, name)) {
    return hold_and_tell(filepath, name, file, HeldFor{std::move(*kind), true}, false);
  }
  // Out of reach: nothing to look into, as before any was looked into.
  if (!file.root) return tell_verified(filepath, name);
  console_.line(detected_line(filepath));
  judge_when_whole(filepath, file, true);
}

void Screening::renamed(const std::string& filepath, const platform::Place& file) {
  const std::string name = rules_.base_name(filepath);
  if (suspiciousfile(filepath)) return hold_and_tell(filepath, name, file, {}, false);
  if (auto kind = runs_by_name(rules_, name)) {
    return hold_and_tell(filepath, name, file, HeldFor{std::move(*kind), true}, false);
  }
  if (file.root) judge_when_whole(filepath, file, false);
}

void Screening::judge_when_whole(const std::string& filepath, const platform::Place& file,
                                 bool announced) {
  judging_.when_whole(
      file,
      [this, filepath, file, announced](platform::Whole whole) {
        judge(filepath, file, whole, announced);
      },
      kVerdictBound);
}

// On the judging lane's thread.
void Screening::judge(const std::string& filepath, const platform::Place& file,
                      platform::Whole whole, bool announced) {
  // Renamed or removed before its contents were there: a rename inside the
  // tree is judged where it lands.
  if (whole == platform::Whole::gone) return;
  const std::string name = rules_.base_name(filepath);
  std::optional<std::string> kind;
  bool empty = true;
  const auto looked = platform::look_into_beneath(file, [&](const platform::Contents& contents) {
    empty = contents.size == 0 || nothing_yet(contents.read(0, kHeadBytes));
    if (!empty) kind = program_in(rules_, contents);
  });
  if (!looked && looked.error() == ENOENT) return;  // gone after all
  // Still written past the bound, and nothing in it yet to tell what it is:
  // a file is never verified for being empty.
  if (looked && empty && whole == platform::Whole::still_written) {
    return judge_when_whole(filepath, file, announced);
  }
  if (kind) {
    return hold_and_tell(filepath, name, file, HeldFor{std::move(*kind), false}, announced);
  }
  // A link, a FIFO, a file it may not read: its name is all there is to go by.
  if (announced) tell_verified(filepath, name, true);
}

void Screening::filescan(const std::string& filepath) {
  const auto file = platform::place_of(filepath);
  filescan(filepath, file ? *file : platform::Place{});
}

}  // namespace tovrel
