#include "core/filescanner.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/logger.hpp"
#include "core/program_kinds.hpp"
#include "core/text.hpp"
#include "platform/held_file.hpp"
#include "platform/host.hpp"
#include "platform/listing.hpp"

namespace tovrel {

namespace {

constexpr int kMaxHeldNames = 10000;

// How a move into the quarantine folder ended, as the file is told.
Hold outcome(const platform::MoveResult& result, const std::string& filepath,
             const std::string& quarantined_path, const std::string& quarantine_dir) {
  if (platform::moved(result)) return Hold{quarantined_path, {}, nullptr, {}, {}};
  if (result) {  // taken, every name of it
    return Hold::failed(failure_line(EEXIST, error_description(EEXIST, filepath, quarantine_dir) +
                                                 " (no free name left for it)"));
  }
  std::string description = error_description(result.error(), filepath, quarantined_path);
  if (!result.detail().empty()) description += " (" + result.detail() + ")";
  return Hold::failed(failure_line(result.error(), description));
}

bool out_of_descriptors(const platform::MoveResult& result) {
  return !result && (result.error() == EMFILE || result.error() == ENFILE);
}

}  // namespace

bool suspiciousfile(const std::string& path) { return HostRules::here().suspicious(path); }

Screening::Screening(const HostRules& rules, Console& console, Alerts& alerts, Mover& mover,
                     WholeWait& judging, HoldRecord& record, Tickets& tickets, const Clock& clock,
                     std::string quarantine_dir, SecondOpinion* opinion)
    : rules_(rules),
      console_(console),
      alerts_(alerts),
      mover_(mover),
      judging_(judging),
      record_(record),
      tickets_(tickets),
      clock_(clock),
      quarantine_dir_(std::move(quarantine_dir)),
      opinion_(opinion) {}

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
      return then(Hold::failed("Unexpected Error During Quarantine Setup: " +
                               error_description(made.error(), quarantine_dir_)));
    }
    found = folders_.find(quarantine_dir_);
  }
  if (!found) {
    // Made, but not a folder one can hold in: as any move into it would
    // have said.
    return then(Hold::failed(failure_line(
        found.error(), error_description(found.error(), filepath, quarantine_dir_ + "/" + name))));
  }
  const std::shared_ptr<const platform::Folder> into = *found;
  // Told where it is held, and in which folder, for the record. Held, it
  // cannot be run from there; the record keeps its mode, for a release.
  auto held = [into, then](Hold hold, const std::string& held_as) {
    if (hold.path) {
      hold.folder = into;
      hold.held_as = held_as;
      if (const auto mode = platform::keep_from_running(*into, held_as)) hold.mode = *mode;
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
                              bool detected_said, const std::optional<Opinion>& said) {
  ConsoleGroup group(console_);
  if (!detected_said) console_.line(detected_line(filepath));
  alerts_.ualerts(verified_message(name), AlertKind::verified, shown(name));
  // A file the scanner did not look into is not known to be clean, and one
  // released in spite of a finding still holds it: so much is said. (That
  // it found nothing is what "verified" says already.)
  if (said && said->kind != Opinion::Kind::clean) console_.line(opinion_line(name, *said));
}

void Screening::tell(const std::string& filepath, const std::string& name, const Hold& hold,
                     const HeldFor& why, bool detected_said) {
  {
    ConsoleGroup group(console_);
    if (!detected_said) console_.line(detected_line(filepath));
    if (!hold.failure.empty()) console_.line(hold.failure);
    if (hold.path) {
      alerts_.ualerts(held_message(name), AlertKind::held, shown(name));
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

void Screening::hold_and_tell(const std::string& filepath, const std::string& name,
                              const platform::Place& file, const HeldFor& why, bool detected_said) {
  if (!file.root) {
    // Where it was is out of reach now: as good as gone.
    return tell(filepath, name,
                Hold::failed(failure_line(
                    ENOENT, error_description(ENOENT, filepath, quarantine_dir_ + "/" + name))),
                why, detected_said);
  }
  // The quarantine folder inside the watched tree by a way the start could
  // not see (moved in, mounted there): what lies in it is held already, and
  // no download. (Only a file that would be held is looked at so: every
  // file it holds is one.)
  auto into = folders_.find(quarantine_dir_);  // found again, if it was moved
  if (folders_.holds(file)) return;
  // Released by the user a moment ago: this very file goes through, once.
  if (tickets_.let_through(file, name)) {
    return tell_verified(filepath, name, detected_said, why.opinion);
  }
  hold_into(filepath, file, std::move(into),
            [this, filepath, name, why, detected_said](const Hold& hold) {
              tell(filepath, name, hold, why, detected_said);
            });
}

bool Screening::held_by_name(const std::string& filepath, const std::string& name,
                             const platform::Place& file) {
  if (suspiciousfile(filepath)) {
    hold_and_tell(filepath, name, file, {}, false);
  } else if (auto kind = runs_by_name(rules_, name)) {
    hold_and_tell(filepath, name, file, HeldFor{std::move(*kind), true, {}}, false);
  } else {
    return false;
  }
  return true;
}

void Screening::filescan(const std::string& filepath, const platform::Place& file) {
  if (stand_in(file)) {
    const auto identity = platform::identity_beneath(file);
    if (identity) wait_for_download(filepath, file, *identity, 0);
    return;
  }
  arrive(filepath, file);
}

namespace {
// How long a whole file under a download's name in progress is given to be
// renamed into place (a browser does so at once after its last write); and
// how many times an empty stand-in for a download is looked at, that long
// apart, before it is told as any file is.
constexpr std::chrono::milliseconds kRenameGrace{2000};
constexpr int kStandInLooks = 300;
// How many files said to be detected are remembered while their verdicts
// are owed; a file removed before it was whole is forgotten at last.
constexpr std::size_t kOwedKept = 10000;
}  // namespace

bool Screening::stand_in(const platform::Place& file) {
  if (!file.root) return false;
  // (Whether its writer has let go cannot be told on every file system: a
  // download of another tool's, just made, waits a moment with it.)
  const auto identity = platform::identity_beneath(file);
  if (!identity || identity->kind != platform::Identity::Kind::file || identity->size != 0) {
    return false;
  }
  const std::size_t slash = file.relative.rfind('/');
  const platform::Place folder{
      file.root, slash == std::string::npos ? std::string() : file.relative.substr(0, slash)};
  std::vector<platform::DirEntry> entries;
  if (!platform::list_directory(folder, entries)) return false;
  return std::any_of(entries.begin(), entries.end(), [this](const platform::DirEntry& entry) {
    return !entry.is_dir && placeholder_name(rules_, entry.name);
  });
}

void Screening::wait_for_download(const std::string& filepath, const platform::Place& file,
                                  const platform::Identity& stand_in_itself, int looks) {
  judging_.when_whole(
      file,
      [this, filepath, file, stand_in_itself, looks](platform::Whole whole) {
        // Replaced by the download (told under its name, from the report of
        // its rename), or removed. The wait finds a file by its path: the
        // download that has the name now is not the stand-in waited for.
        if (whole == platform::Whole::gone) return;
        const auto now = platform::identity_beneath(file);
        if (!now || now->device != stand_in_itself.device || now->id != stand_in_itself.id) return;
        if (looks + 1 < kStandInLooks && stand_in(file)) {
          return wait_for_download(filepath, file, stand_in_itself, looks + 1);
        }
        arrive(filepath, file);
      },
      kVerdictBound, kRenameGrace);
}

void Screening::arrive(const std::string& filepath, const platform::Place& file) {
  const std::string name = rules_.base_name(filepath);
  if (held_by_name(filepath, name, file)) return;
  // A download still under way is no file to use yet: it is told under the
  // name it is renamed to. One that stays as it is (a download given up) is
  // looked into all the same, and held when it is a program.
  if (placeholder_name(rules_, name)) {
    if (file.root) look_quietly(filepath, file);
    return;
  }
  // Out of reach: nothing to look into, as before any was looked into.
  if (!file.root) return tell_verified(filepath, name);
  console_.line(detected_line(filepath));
  const auto identity = platform::identity_beneath(file);
  if (!identity) return;  // gone already: nothing to judge
  owe(*identity);
  judge_when_whole(filepath, file, false);
}

void Screening::renamed(const std::string& filepath, const platform::Place& file,
                        const std::string& from) {
  // Gone by the time its report is read (held already, from its creation's
  // report, or moved on): its next place, if any, says more.
  if (!file.root) return;
  const auto identity = platform::identity_beneath(file);
  if (!identity) return;
  const std::string name = rules_.base_name(filepath);
  if (held_by_name(filepath, name, file)) return;
  // Still under way (its verdict, if owed, waits for its next name).
  if (placeholder_name(rules_, name)) return look_quietly(filepath, file);
  // Its verdict, if still owed, is given under its new name; a download
  // renamed into place is new now; a file judged already, or there before
  // the start, is left as it was.
  if (owes(*identity)) return judge_when_whole(filepath, file, false);
  if (!from.empty() && placeholder_name(rules_, rules_.base_name(from)) &&
      !told_a_moment_ago(*identity)) {
    console_.line(detected_line(filepath));
    owe(*identity);
    judge_when_whole(filepath, file, false);
  }
}

void Screening::look_quietly(const std::string& filepath, const platform::Place& file) {
  if (const auto identity = platform::identity_beneath(file)) {
    std::lock_guard lock(owed_mutex_);
    if (quiet_.size() >= kOwedKept) quiet_.erase(quiet_.begin());
    quiet_.insert({identity->device, identity->id});
  }
  judge_when_whole(filepath, file, false);
}

void Screening::folder_renamed(const std::string& dirpath, const platform::Place& folder) {
  std::unordered_set<std::uint64_t> ids;
  {
    std::lock_guard lock(owed_mutex_);
    for (const auto& [identity, owed] : owed_) ids.insert(identity.second);
    for (const auto& identity : quiet_) ids.insert(identity.second);
  }
  if (ids.empty() || !folder.root) return;
  const std::size_t cut = dirpath.find_last_of(rules_.separators());
  const char separator = cut == std::string::npos ? '/' : dirpath[cut];
  // A folder of the user's may be large: only so much of it is walked.
  constexpr std::size_t kMostLooked = 100000;
  std::size_t looked = 0;
  std::vector<std::pair<std::string, platform::Place>> folders{{dirpath, folder}};
  while (!folders.empty() && looked < kMostLooked) {
    const auto [path, place] = folders.back();
    folders.pop_back();
    std::vector<platform::DirEntry> entries;
    if (!platform::list_directory(place, entries)) continue;
    for (const platform::DirEntry& entry : entries) {
      if (++looked > kMostLooked) break;
      const platform::Place below{
          place.root, place.relative.empty() ? entry.name : place.relative + "/" + entry.name};
      const std::string below_path = path + separator + entry.name;
      if (entry.is_dir) {
        folders.push_back({below_path, below});
      } else if (ids.contains(entry.inode)) {
        renamed(below_path, below);
      }
    }
  }
}

namespace {
// How soon a script without its execute bit is looked at once more: an
// unpacker (unzip) sets the bit after it has closed the file.
constexpr std::chrono::milliseconds kModeGrace{1000};
// How soon an empty file, whole, is looked at once more: a download may
// open its file and write to it only later.
constexpr std::chrono::milliseconds kEmptyGrace{5000};
}  // namespace

void Screening::owe(const platform::Identity& identity) {
  std::lock_guard lock(owed_mutex_);
  auto& owed = owed_[{identity.device, identity.id}];
  // One verdict for each Dectected line: a file that arrives under a second
  // name (a hard link) owes one more.
  ++owed.verdicts;
  owed.order = owed_count_++;
  if (owed_.size() > kOwedKept) {
    owed_.erase(std::min_element(owed_.begin(), owed_.end(), [](const auto& a, const auto& b) {
      return a.second.order < b.second.order;
    }));
  }
}

bool Screening::owes(const platform::Identity& identity) {
  std::lock_guard lock(owed_mutex_);
  return owed_.contains({identity.device, identity.id});
}

namespace {
// How long, and how many, verdicts given are remembered: the report of a
// rename comes within moments of the one before it.
constexpr auto kToldKept = std::chrono::seconds(5);
constexpr std::size_t kToldMost = 1000;
}  // namespace

bool Screening::settle(const platform::Identity& identity) {
  std::lock_guard lock(owed_mutex_);
  const auto found = owed_.find({identity.device, identity.id});
  if (found == owed_.end()) return false;
  if (--found->second.verdicts == 0) owed_.erase(found);
  const auto now = std::chrono::steady_clock::now();
  while (!told_.empty() && (told_.size() >= kToldMost || now - told_.front().at > kToldKept)) {
    told_.pop_front();
  }
  told_.push_back({identity, now});
  return true;
}

bool Screening::told_a_moment_ago(const platform::Identity& identity) {
  std::lock_guard lock(owed_mutex_);
  const auto now = std::chrono::steady_clock::now();
  return std::any_of(told_.begin(), told_.end(), [&](const Told& told) {
    return told.identity.device == identity.device && told.identity.id == identity.id &&
           told.identity.size == identity.size && now - told.at <= kToldKept;
  });
}

void Screening::judge_when_whole(const std::string& filepath, const platform::Place& file,
                                 bool looked_twice, std::chrono::milliseconds delay) {
  judging_.when_whole(
      file,
      [this, filepath, file, looked_twice](platform::Whole whole) {
        judge(filepath, file, whole, looked_twice);
      },
      kVerdictBound, delay);
}

// On the judging lane's thread.
void Screening::judge(const std::string& filepath, const platform::Place& file,
                      platform::Whole whole, bool looked_twice) {
  // Renamed or removed before its contents were there: a rename inside the
  // tree takes its verdict along.
  if (whole == platform::Whole::gone) return;
  const std::string name = rules_.base_name(filepath);
  std::optional<std::string> kind;
  bool empty = true;
  bool script = false;
  auto looked = platform::look_into_beneath(file, [&](const platform::Contents& contents) {
    const std::string head = contents.read(0, kHeadBytes);
    empty = nothing_yet(head);
    script = head.starts_with("#!") && !contents.executable;
    if (!empty) kind = program_in(rules_, contents);
  });
  if (!looked && looked.error() == ENOENT) return;  // gone after all
  // A download under way is never said to be verified: it waits for its
  // writer, then for its rename into place; left under that name, it is
  // held when it is a program, and said nothing of otherwise.
  if (placeholder_name(rules_, name)) {
    if (!looked || whole == platform::Whole::still_written) {
      if (looked) judge_when_whole(filepath, file, looked_twice);
      return;
    }
    if (!looked_twice) return judge_when_whole(filepath, file, true, kRenameGrace);
    {
      std::lock_guard lock(owed_mutex_);
      quiet_.erase({looked->device, looked->id});
    }
    if (kind) hold_and_tell(filepath, name, file, HeldFor{std::move(*kind), false, {}}, false);
    return;
  }
  // A file is never verified for being empty: still written past the bound
  // with nothing in it yet, it waits on; whole and empty, it is looked at
  // once more in a while, and then said no more of.
  if (looked && empty) {
    if (whole == platform::Whole::still_written) {
      return judge_when_whole(filepath, file, looked_twice);
    }
    if (!looked_twice) return judge_when_whole(filepath, file, true, kEmptyGrace);
    settle(*looked);
    return;
  }
  // A script may get its execute bit in a moment (an unpacker sets it
  // after its last write): judged once more then.
  if (!looked_twice && whole == platform::Whole::whole && script && !rules_.windows()) {
    return judge_when_whole(filepath, file, true, kModeGrace);
  }
  // One verdict for each file said to be detected, whichever wait comes to
  // it first. (A link, a FIFO, a file it may not read: by its name alone.)
  if (!looked) looked = platform::identity_beneath(file);
  if (!looked) return;
  // Nothing in its name or its contents says it is a program: the system's
  // scanner has the last word before it is said to be safe to use. Its
  // verdict stays owed meanwhile, so that a file renamed while it waits for
  // the scanner gets it under its new name, asked again there.
  if (!kind && opinion_ != nullptr && opinion_->present() && owes(*looked)) {
    // Released by the user a moment ago: let through as it was released,
    // however long the scanner's queue.
    if (tickets_.let_through(file, name)) {
      if (settle(*looked)) tell_verified(filepath, name, true);
      return;
    }
    return opinion_->ask_later(
        file, [this, filepath, name, file, judged = *looked](std::optional<Opinion> said) {
          // Renamed or removed meanwhile: a rename takes the verdict along. A
          // file that has its name by now is another one, with a verdict of its
          // own to come, never this one's.
          const auto now = platform::identity_beneath(file);
          if (!now || now->device != judged.device || now->id != judged.id || !settle(*now)) return;
          if (said && said->kind == Opinion::Kind::found) {
            return hold_and_tell(filepath, name, file, HeldFor{{}, false, std::move(said)}, true);
          }
          tell_verified(filepath, name, true, said);
        });
  }
  if (!settle(*looked)) return;
  if (kind) return hold_and_tell(filepath, name, file, HeldFor{std::move(*kind), false, {}}, true);
  tell_verified(filepath, name, true);
}

void Screening::filescan(const std::string& filepath) {
  const auto file = platform::place_of(filepath);
  filescan(filepath, file ? *file : platform::Place{});
}

}  // namespace tovrel
