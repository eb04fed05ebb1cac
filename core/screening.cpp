#include "core/screening.hpp"

#include <algorithm>
#include <cerrno>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/logger.hpp"
#include "core/names.hpp"
#include "core/program_kinds.hpp"
#include "core/verdict_texts.hpp"
#include "platform/listing.hpp"

namespace tovrel {

namespace {

// How long a whole file under a download's name in progress is given to be
// renamed into place (a browser does so at once after its last write); and
// how many times an empty stand-in for a download is looked at, that long
// apart, before it is told as any file is.
constexpr std::chrono::milliseconds kRenameGrace{2000};
constexpr int kStandInLooks = 300;
// How soon a script without its execute bit is looked at once more: an
// unpacker (unzip) sets the bit after it has closed the file.
constexpr std::chrono::milliseconds kModeGrace{1000};
// How soon an empty file, whole, is looked at once more: a download may
// open its file and write to it only later.
constexpr std::chrono::milliseconds kEmptyGrace{5000};

OwedVerdicts::Time now() { return std::chrono::steady_clock::now(); }

}  // namespace

Screening::Screening(const HostRules& rules, Console& console, Alerts& alerts, Mover& mover,
                     WholeWait& judging, HoldRecord& record, Tickets& tickets, const Clock& clock,
                     std::string quarantine_dir, SecondOpinion* opinion, KnownFindings* known)
    : rules_(rules),
      console_(console),
      judging_(judging),
      tickets_(tickets),
      opinion_(opinion),
      known_(known),
      holding_(rules, mover, std::move(quarantine_dir)),
      teller_(console, alerts, record, clock, opinion) {}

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
  if (!file.root) return teller_.tell_verified(filepath, name, Detected::unsaid);
  console_.line(detected_line(filepath));
  const auto identity = platform::identity_beneath(file);
  if (!identity) return;  // gone already: nothing to judge
  owed_.owe(*identity);
  judge_when_whole(filepath, file, Look::first);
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
  if (owed_.owes(*identity)) return judge_when_whole(filepath, file, Look::first);
  if (!from.empty() && placeholder_name(rules_, rules_.base_name(from)) &&
      !owed_.told_a_moment_ago(*identity, now())) {
    console_.line(detected_line(filepath));
    owed_.owe(*identity);
    judge_when_whole(filepath, file, Look::first);
  }
}

void Screening::look_quietly(const std::string& filepath, const platform::Place& file) {
  if (const auto identity = platform::identity_beneath(file)) owed_.follow_quietly(*identity);
  judge_when_whole(filepath, file, Look::first);
}

void Screening::folder_renamed(const std::string& dirpath, const platform::Place& folder) {
  const std::unordered_set<std::uint64_t> ids = owed_.followed_ids();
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

bool Screening::held_by_name(const std::string& filepath, const std::string& name,
                             const platform::Place& file) {
  if (suspiciousfile(filepath)) {
    hold_and_tell(filepath, name, file, {}, Detected::unsaid);
  } else if (auto kind = runs_by_name(rules_, name)) {
    hold_and_tell(filepath, name, file, HeldFor{std::move(*kind), HeldFor::KnownBy::name, {}},
                  Detected::unsaid);
  } else {
    return false;
  }
  return true;
}

void Screening::hold_and_tell(const std::string& filepath, const std::string& name,
                              const platform::Place& file, const HeldFor& why, Detected detected) {
  if (!file.root) {
    // Where it was is out of reach now: as good as gone.
    const std::string held_path = holding_.quarantine_dir() + "/" + name;
    return teller_.tell_hold(
        filepath, name,
        Hold::failed(failure_line(ENOENT, error_description(ENOENT, filepath, held_path))), why,
        detected);
  }
  // The quarantine folder inside the watched tree by a way the start could
  // not see (moved in, mounted there): what lies in it is held already, and
  // no download. (Only a file that would be held is looked at so: every
  // file it holds is one.)
  auto into = holding_.quarantine_folder();  // found again, if it was moved
  if (holding_.holds(file)) return;
  // Released by the user a moment ago: this very file goes through, once.
  if (const auto ticket = tickets_.let_through(file, name)) {
    return tell_released(filepath, name, *ticket, detected);
  }
  holding_.hold_into(filepath, file, std::move(into),
                     [this, filepath, name, why, detected](const Hold& hold) {
                       teller_.tell_hold(filepath, name, hold, why, detected);
                     });
}

void Screening::judge_when_whole(const std::string& filepath, const platform::Place& file,
                                 Look look, std::chrono::milliseconds delay) {
  judging_.when_whole(
      file,
      [this, filepath, file, look](platform::Whole whole) { judge(filepath, file, whole, look); },
      kVerdictBound, delay);
}

void Screening::judge(const std::string& filepath, const platform::Place& file,
                      platform::Whole whole, Look look) {
  // Renamed or removed before its contents were there: a rename inside the
  // tree takes its verdict along.
  if (whole == platform::Whole::gone) return;
  const std::string name = rules_.base_name(filepath);
  Sight sight = look_into(file);
  if (!sight.looked && sight.looked.error() == ENOENT) return;  // gone after all
  if (placeholder_name(rules_, name)) {
    return judge_download(filepath, name, file, whole, look, std::move(sight));
  }
  if (sight.looked && sight.empty) return judge_empty(filepath, file, whole, look, *sight.looked);
  // A script may get its execute bit in a moment (an unpacker sets it
  // after its last write): judged once more then.
  if (look == Look::first && whole == platform::Whole::whole && sight.script && !rules_.windows()) {
    return judge_when_whole(filepath, file, Look::again, kModeGrace);
  }
  // One verdict for each file said to be detected, whichever wait comes to
  // it first. (A link, a FIFO, a file it may not read: by its name alone.)
  const auto judged = sight.looked ? sight.looked : platform::identity_beneath(file);
  if (!judged) return;
  give_verdict(filepath, name, file, *judged, std::move(sight.kind));
}

Screening::Sight Screening::look_into(const platform::Place& file) const {
  std::optional<std::string> kind;
  bool empty = true;
  bool script = false;
  auto looked = platform::look_into_beneath(file, [&](const platform::Contents& contents) {
    const std::string head = contents.read(0, kHeadBytes);
    empty = nothing_yet(head);
    script = head.starts_with("#!") && !contents.executable;
    if (!empty) kind = program_in(rules_, contents);
  });
  return Sight{std::move(looked), std::move(kind), empty, script};
}

// A download under way is never said to be verified: it waits for its
// writer, then for its rename into place; left under that name, it is held
// when it is a program, and said nothing of otherwise.
void Screening::judge_download(const std::string& filepath, const std::string& name,
                               const platform::Place& file, platform::Whole whole, Look look,
                               Sight sight) {
  if (!sight.looked || whole == platform::Whole::still_written) {
    if (sight.looked) judge_when_whole(filepath, file, look);
    return;
  }
  if (look == Look::first) return judge_when_whole(filepath, file, Look::again, kRenameGrace);
  owed_.forget_quietly(*sight.looked);
  if (sight.kind) {
    hold_and_tell(filepath, name, file,
                  HeldFor{std::move(*sight.kind), HeldFor::KnownBy::contents, {}},
                  Detected::unsaid);
  }
}

// A file is never verified for being empty: still written past the bound
// with nothing in it yet, it waits on; whole and empty, it is looked at
// once more in a while, and then said no more of.
void Screening::judge_empty(const std::string& filepath, const platform::Place& file,
                            platform::Whole whole, Look look, const platform::Identity& looked) {
  if (whole == platform::Whole::still_written) return judge_when_whole(filepath, file, look);
  if (look == Look::first) return judge_when_whole(filepath, file, Look::again, kEmptyGrace);
  owed_.settle(looked, now());
}

void Screening::tell_released(const std::string& filepath, const std::string& name,
                              const Ticket& ticket, Detected detected) {
  const std::size_t cut = filepath.find_last_of(rules_.separators());
  const std::string folder = cut == std::string::npos ? filepath : filepath.substr(0, cut);
  // What the scanner found in it when it was held, known by its contents.
  const auto found = known_ ? known_->find(ticket.size, ticket.sha256) : std::nullopt;
  teller_.tell_released(filepath, name, folder, detected, found);
}

bool Screening::known_again(const std::string& filepath, const std::string& name,
                            const platform::Place& file, const platform::Identity& judged) {
  if (!known_ || !known_->has_size(judged.size)) return false;
  std::string sha256;
  const auto hashed = hash_entry(file, sha256);
  // Another file in its place by now: that one's verdict is its own.
  if (!hashed || sha256.empty() || hashed->device != judged.device || hashed->id != judged.id) {
    return false;
  }
  auto found = known_->find(hashed->size, sha256);
  if (!found) return false;
  if (owed_.settle(judged, now())) {
    hold_and_tell(filepath, name, file, HeldFor{{}, HeldFor::KnownBy::contents, std::move(found)},
                  Detected::said);
  }
  return true;
}

void Screening::give_verdict(const std::string& filepath, const std::string& name,
                             const platform::Place& file, const platform::Identity& judged,
                             std::optional<std::string> kind) {
  if (!kind && owed_.owes(judged)) {
    // Released by the user a moment ago: let through as it was released,
    // however long the scanner's queue.
    if (const auto ticket = tickets_.let_through(file, name)) {
      if (owed_.settle(judged, now())) tell_released(filepath, name, *ticket, Detected::said);
      return;
    }
    // What the scanner flagged once, known again: held whether it answers
    // or not.
    if (known_again(filepath, name, file, judged)) return;
    // Nothing in its name or its contents says it is a program: the
    // system's scanner has the last word before it is said to be safe to
    // use.
    if (opinion_ != nullptr && opinion_->present()) {
      return ask_the_scanner(filepath, name, file, judged);
    }
  }
  if (!owed_.settle(judged, now())) return;
  if (kind) {
    return hold_and_tell(filepath, name, file,
                         HeldFor{std::move(*kind), HeldFor::KnownBy::contents, {}}, Detected::said);
  }
  teller_.tell_verified(filepath, name, Detected::said);
}

// Its verdict stays owed meanwhile, so that a file renamed while it waits
// for the scanner gets it under its new name, asked again there.
void Screening::ask_the_scanner(const std::string& filepath, const std::string& name,
                                const platform::Place& file, const platform::Identity& judged) {
  opinion_->ask_later(file, [this, filepath, name, file, judged](std::optional<Opinion> said) {
    // On the scanner's thread. Renamed or removed meanwhile: a rename takes
    // the verdict along. A file that has its name by now is another one,
    // with a verdict of its own to come, never this one's.
    const auto current = platform::identity_beneath(file);
    if (!current || current->device != judged.device || current->id != judged.id ||
        !owed_.settle(*current, now())) {
      return;
    }
    if (said && said->kind == Opinion::Kind::found) {
      return hold_and_tell(filepath, name, file,
                           HeldFor{{}, HeldFor::KnownBy::contents, std::move(said)},
                           Detected::said);
    }
    teller_.tell_verified(filepath, name, Detected::said, said);
    if (!said && opinion_->away()) scan_when_back(filepath, name, file, judged);
  });
}

// A file verified while the scanner was out of reach is scanned once it
// answers again, if it is still there; what it finds then is held and told
// as any finding is.
void Screening::scan_when_back(const std::string& filepath, const std::string& name,
                               const platform::Place& file, const platform::Identity& judged) {
  opinion_->ask_when_back(file, [this, filepath, name, file, judged](std::optional<Opinion> said) {
    // On the scanner's thread. Gone, or another file in its place: nothing
    // of it is said.
    const auto current = platform::identity_beneath(file);
    if (!current || current->device != judged.device || current->id != judged.id) return;
    // Away again before its turn came: its turn comes again.
    if (!said && opinion_->away()) return scan_when_back(filepath, name, file, judged);
    if (!said || said->kind != Opinion::Kind::found) return;
    said->source = Opinion::Source::once_back;
    hold_and_tell(filepath, name, file, HeldFor{{}, HeldFor::KnownBy::contents, std::move(said)},
                  Detected::said);
  });
}

}  // namespace tovrel
