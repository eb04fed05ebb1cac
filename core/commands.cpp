#include "core/commands.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>

#include "core/command_line.hpp"
#include "core/config.hpp"
#include "core/downlwatch.hpp"
#include "core/filescanner.hpp"
#include "core/host_rules.hpp"
#include "core/logger.hpp"
#include "core/one_guard.hpp"
#include "core/paths.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "platform/beneath.hpp"
#include "platform/console.hpp"
#include "platform/host.hpp"
#include "platform/move.hpp"
#include "platform/path_names.hpp"
#include "platform/trash.hpp"

namespace tovrel {

namespace {

namespace fs = std::filesystem;

// The record is read whole: a hundred thousand holds are some 20 MB.
constexpr std::size_t kLargestRecord = 64u << 20;

// A ticket lasts this long past its last renewal: enough for a guard busy
// with a burst to come to the file, not enough to let a later one through.
constexpr std::int64_t kTicketLife = 60;
constexpr auto kTicketRenewal = std::chrono::seconds(20);

// What a command says: what was asked for on standard output, complaints on
// standard error. The first error in writing what was asked for is kept:
// the command then fails, so that a script does not take nothing written
// for nothing held.
class Voice {
 public:
  void say(const std::string& line) {
    if (const auto said = platform::write_line(platform::Console::out, line);
        !said && unsaid_ == 0) {
      unsaid_ = said.error();
    }
  }
  void complain(const std::string& line) {
    (void)platform::write_line(platform::Console::err, "tovrel: " + line);
  }
  // A command line it does not take: what is wrong, how the command is
  // used, and where to read more.
  int unknown(const CommandLine& line) {
    complain(line.error);
    if (!line.command.empty()) {
      (void)platform::write_line(platform::Console::err, usage_line(line.command));
    }
    (void)platform::write_line(platform::Console::err, "Try 'tovrel --help'.");
    return 2;
  }
  int unsaid() const { return unsaid_; }

 private:
  int unsaid_ = 0;
};

// "3, 5, 9 and 2 more": the first few numbers of `count`.
std::string some_of(const std::vector<std::size_t>& first, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (i > 0) text += i + 1 == count ? " and " : ", ";
    text += std::to_string(first[i]);
  }
  if (count > first.size()) text += " and " + std::to_string(count - first.size()) + " more";
  return text;
}

// The record as it stands; what cannot be read of it is said in one line on
// standard error.
std::vector<RecordEntry> read_the_record(Voice& voice) {
  const auto path = record_path();
  if (!path) return {};
  const auto text = platform::read_state_file(*path, kLargestRecord);
  if (!text) {
    if (text.error() != ENOENT) {
      voice.complain("the record " + shown(*path) +
                     " cannot be read: " + error_description(text.error()) +
                     (text.error() == EINVAL ? " (it is not a regular file)" : "") +
                     "; what it says of the held files is not shown");
    }
    return {};
  }
  const RecordReading reading = read_record(*text);
  if (const std::size_t count = reading.damaged_lines; count > 0) {
    voice.complain(std::string(count == 1 ? "line " : "lines ") + some_of(reading.damaged, count) +
                   " of " + shown(*path) +
                   (count == 1 ? " is damaged or was edited by hand; it is skipped"
                               : " are damaged or were edited by hand; they are skipped"));
  }
  return reading.entries;
}

// What the record says of the file held as `name` now: its last hold, unless
// a release or a move to the Trash came after it; and where in the record it
// stands.
std::optional<std::pair<RecordEntry, std::size_t>> last_hold(
    const std::vector<RecordEntry>& entries, const std::string& name) {
  std::optional<std::pair<RecordEntry, std::size_t>> found;
  for (std::size_t at = 0; at < entries.size(); ++at) {
    if (entries[at].name != name) continue;
    if (entries[at].kind == RecordEntry::Kind::held) {
      found.emplace(entries[at], at);
    } else {
      found.reset();
    }
  }
  return found;
}

// The files in the quarantine folder, but for the lane's own unfinished work.
std::vector<std::string> held_names() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(utf8_path(QUARANTINE_DIR), error)) {
    const std::string name = utf8_of(entry.path().filename());
    if (!name.starts_with(".tovrel-")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One held file, and what the record says of it.
struct Row {
  std::string name;
  std::optional<RecordEntry> hold;
  std::size_t line = 0;  // where in the record: later is newer, within a second too
};

// The held files, newest first (a file recorded once its download ended may
// stand after later ones); files held before anything was recorded last.
std::vector<Row> held_rows(Voice& voice) {
  const auto entries = read_the_record(voice);
  std::vector<Row> rows;
  for (const auto& name : held_names()) {
    const auto found = last_hold(entries, name);
    rows.push_back(
        {name, found ? std::optional(found->first) : std::nullopt, found ? found->second : 0});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.hold.has_value() != b.hold.has_value()) return a.hold.has_value();
    if (!a.hold) return false;
    if (a.hold->time != b.hold->time) return a.hold->time > b.hold->time;
    return a.line > b.line;
  });
  return rows;
}

// "0755": permission bits as chmod takes them.
std::string octal(std::uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string held_path(const std::string& name) { return QUARANTINE_DIR + "/" + name; }

// {"verdict": "found", "finding": "Win.Trojan.Agent", "scanner": "ClamAV 1.4.6/27000"}
std::string json_opinion(const Opinion& opinion) {
  static constexpr const char* kVerdicts[] = {"clean", "found", "too-big", "failed"};
  const bool says = opinion.kind == Opinion::Kind::found || opinion.kind == Opinion::Kind::failed;
  return std::string("{\"verdict\": \"") + kVerdicts[static_cast<int>(opinion.kind)] +
         "\", \"finding\": " + (says ? json_string(opinion.finding) : "null") +
         ", \"scanner\": " + json_string(opinion.scanner) + "}";
}

std::string json_rows(const std::vector<Row>& rows) {
  std::string text = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& hold = rows[i].hold;
    auto field = [&](const std::string& value) { return hold ? json_string(value) : "null"; };
    text += (i == 0 ? "\n  {" : ",\n  {");
    text +=
        "\"name\": " + json_string(rows[i].name) + ", \"from\": " + field(hold ? hold->path : "") +
        ", \"held\": " + field(hold ? hold->time : "") +
        ", \"size\": " + (hold ? std::to_string(hold->size) : "null") +
        ", \"sha256\": " + (hold && hold->sha256 != "-" ? json_string(hold->sha256) : "null") +
        ", \"origin\": " + (hold && !hold->origin.empty() ? json_string(hold->origin) : "null") +
        ", \"reason\": " + (hold && !hold->reason.empty() ? json_string(hold->reason) : "null") +
        ", \"quarantined\": " + json_string(held_path(rows[i].name)) +
        ", \"mode\": " + (hold && hold->mode ? json_string(octal(*hold->mode)) : "null") +
        ", \"scan\": " + (hold && hold->opinion ? json_opinion(*hold->opinion) : "null") + "}";
  }
  return text + (rows.empty() ? "]" : "\n]");
}

// A path with the home folder as '~', as the user says it.
std::string from_home(const std::string& path) {
  const auto home = platform::home_directory();
  if (!home || home->empty() || !path.starts_with(*home)) return path;
  if (path.size() == home->size()) return "~";
  const char next = path[home->size()];
  return next == '/' || next == '\\' ? "~" + path.substr(home->size()) : path;
}

// The record's UTC time as the user's clock said it: "2026-12-16 21:09",
// with the seconds when `seconds` asks for them; as recorded when it cannot
// be told.
std::string local_text(const std::string& utc, bool seconds) {
  const auto at = seconds_of_utc_text(utc);
  const auto local = at ? local_time_text(*at, seconds) : std::nullopt;
  return local ? *local : shown(utc);
}

// How long a file has been held; empty when its time cannot be read.
std::string held_for(const std::string& utc, std::int64_t now) {
  const auto at = seconds_of_utc_text(utc);
  return at ? age_text(*at, now) : "";
}

// Shortened from its start to `most` characters, "…" in place of what went.
std::string last_part(const std::string& text, std::size_t most) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0, length = 0; at < text.size(); at += length) {
    (void)utf8_at(text, at, length);
    starts.push_back(at);
  }
  if (starts.size() <= most) return text;
  return "\u2026" + text.substr(starts[starts.size() - most + 1]);
}

// How many characters `text` shows as.
std::size_t characters(const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = 0, length = 0; at < text.size(); at += length, ++count) {
    (void)utf8_at(text, at, length);
  }
  return count;
}

// One held file in one line: when, how long ago, its name, where it came
// from, and what it is.
std::string short_row(const Row& row, const HostRules& rules, std::int64_t now,
                      std::size_t name_width) {
  if (!row.hold) {
    return shown(row.name) + "  (held before tovrel kept a record)";
  }
  const RecordEntry& hold = *row.hold;
  // Its folder, where it kept its name; else the whole path.
  const std::string from = rules.base_name(hold.path) == row.name
                               ? platform::folder_part(hold.path, rules.separators())
                               : hold.path;
  std::string age = held_for(hold.time, now);
  age.resize(std::max<std::size_t>(age.size(), 13), ' ');
  std::string name = shown(row.name);
  name.append(name_width - std::min(name_width, characters(name)), ' ');
  std::string line = local_text(hold.time, false) + "  " + age + " " + name + "  from " +
                     last_part(shown(from_home(from)), 40);
  if (!hold.reason.empty()) line += ": " + shown(hold.reason);
  if (hold.opinion) line += (hold.reason.empty() ? ": " : "; ") + opinion_words(*hold.opinion);
  return line;
}

void say_row(Voice& voice, const Row& row) {
  voice.say(shown(row.name));
  if (!row.hold) {
    voice.say("  (held before tovrel kept a record)");
    return;
  }
  const RecordEntry& hold = *row.hold;
  voice.say("  from    " + shown(hold.path));
  voice.say("  held    " + shown(hold.time));
  voice.say("  size    " + std::to_string(hold.size) + (hold.size == 1 ? " byte" : " bytes"));
  if (hold.sha256 != "-") voice.say("  sha256  " + hold.sha256);
  if (!hold.origin.empty()) voice.say("  origin  " + shown(hold.origin));
  if (!hold.reason.empty()) voice.say("  why     it is " + shown(hold.reason));
  if (hold.opinion) {
    voice.say("  scan    " + opinion_words(*hold.opinion) + " (" + shown(hold.opinion->scanner) +
              ")");
  }
}

int list(Voice& voice, const CommandLine& line) {
  const auto rows = held_rows(voice);
  if (line.json) {
    voice.say(json_rows(rows));
    return 0;
  }
  if (rows.empty()) {
    voice.say("Nothing is held in " + shown(QUARANTINE_DIR) + ".");
    return 0;
  }
  if (line.long_form) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) voice.say("");
      say_row(voice, rows[i]);
    }
    return 0;
  }
  const HostRules rules = HostRules::here();
  const std::int64_t now = seconds_of(SystemClock().now());
  // The names in a column, as far as a name of some length goes.
  constexpr std::size_t kWidest = 30;
  std::size_t name_width = 0;
  for (const Row& row : rows) {
    if (row.hold) name_width = std::max(name_width, std::min(kWidest, characters(shown(row.name))));
  }
  for (const Row& row : rows) voice.say(short_row(row, rules, now, name_width));
  voice.say(std::to_string(rows.size()) + (rows.size() == 1 ? " file" : " files") + " held in " +
            shown(from_home(QUARANTINE_DIR)) + ".");
  voice.say(
      "'tovrel show NAME' for details, 'tovrel release NAME' to put one back, "
      "'tovrel delete NAME' to move it to the Trash.");
  return 0;
}

// The held file a name that is not held meant: the same name but for its
// case, or the last name of a path to it (~/Downloads/setup.sh).
std::optional<std::string> meant(const std::string& name, const HostRules& rules) {
  const std::string base = rules.base_name(name);
  const auto held = held_names();
  const auto folded = [](std::string text) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  };
  for (const auto& one : held) {
    if (one == base) return one;
  }
  for (const auto& one : held) {
    if (folded(one) == folded(base)) return one;
  }
  return std::nullopt;
}

// "'x' is not a file held in ~/.tovrelquarantine", `then`, and what it may
// have meant.
std::string not_held(const std::string& name, const std::string& then, const HostRules& rules) {
  const auto other = meant(name, rules);
  return "'" + shown(name) + "' is not a file held in " + shown(QUARANTINE_DIR) + then +
         (other ? ". Did you mean '" + shown(*other) + "'?" : "");
}

// Whether `name` may name a held file: a plain name, and none of the copy
// lane's unfinished work (which `list` does not show either).
bool held_name_form(const std::string& name, const HostRules& rules) {
  return !name.empty() && name != "." && name != ".." && !name.starts_with(".tovrel-") &&
         name.find_first_of(rules.separators()) == std::string::npos;
}

// The held entry `name`, a plain name of an entry there, or nothing.
std::optional<platform::Place> held_entry(const std::string& name, const HostRules& rules) {
  const bool plain_name = held_name_form(name, rules);
  const auto held = platform::Folder::open(QUARANTINE_DIR);
  if (!plain_name || !held) return std::nullopt;
  platform::Place place{*held, name};
  if (!platform::identity_beneath(place)) return std::nullopt;
  return place;
}

// A path as a shell takes it, for a line to copy.
std::string shell_quoted(const std::string& path, const HostRules& rules) {
  if (rules.windows()) return "\"" + path + "\"";
  std::string quoted = "'";
  for (const char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string checksum_command(const std::string& path, const HostRules& rules) {
  if (rules.windows()) return "certutil -hashfile " + shell_quoted(path, rules) + " SHA256";
  if (rules.system() == "Darwin") return "shasum -a 256 " + shell_quoted(path, rules);
  return "sha256sum " + shell_quoted(path, rules);
}

int show(Voice& voice, const CommandLine& line) {
  const HostRules rules = HostRules::here();
  if (!held_entry(line.name, rules)) {
    voice.complain(not_held(line.name, "", rules) + (meant(line.name, rules) ? "" : "."));
    return 1;
  }
  const auto found = last_hold(read_the_record(voice), line.name);
  const std::string path = held_path(line.name);
  voice.say(shown(line.name));
  voice.say("  path    " + shown(path));
  if (!found) {
    voice.say("  (held before tovrel kept a record)");
    return 0;
  }
  const RecordEntry& hold = found->first;
  voice.say("  from    " + shown(hold.path));
  voice.say("  held    " + local_text(hold.time, true) + " (" +
            held_for(hold.time, seconds_of(SystemClock().now())) + ")");
  voice.say("  size    " + std::to_string(hold.size) + (hold.size == 1 ? " byte" : " bytes"));
  if (hold.sha256 != "-") {
    voice.say("  sha256  " + hold.sha256);
    voice.say("          Compare it with the checksum the publisher gives: " +
              shown(checksum_command(path, rules)));
  }
  if (!hold.origin.empty()) voice.say("  origin  " + shown(hold.origin));
  if (hold.mode) voice.say("  mode    " + octal(*hold.mode) + " (before it was held)");
  if (!hold.reason.empty()) voice.say("  why     it is " + shown(hold.reason));
  if (hold.opinion) {
    voice.say("  scan    " + opinion_words(*hold.opinion) + " (" + shown(hold.opinion->scanner) +
              ")");
  }
  return 0;
}

// Moves the held file into `into` as `name`; across file systems, a copy
// waited for, with `going_on` called now and then while it lasts. A file
// still being written is not waited for.
platform::MoveResult put_back(const platform::Place& from,
                              const std::shared_ptr<const platform::Folder>& into,
                              const std::string& name, const std::function<void()>& going_on) {
  const auto moved = platform::move_no_replace(from, *into, name);
  if (!moved || *moved != platform::Moved::elsewhere) return moved;
  platform::CopyLane lane;
  std::promise<platform::MoveResult> copied;
  auto result = copied.get_future();
  lane.add(
      from, into, [name](int n) { return n == 0 ? name : std::string(); },
      [&copied](const platform::MoveResult& done, const std::string&) { copied.set_value(done); },
      platform::CopyLane::Wait::not_at_all);
  while (result.wait_for(kTicketRenewal) != std::future_status::ready) going_on();
  return result.get();
}

// The folder at `path`, reached as a hold reaches it: below Downloads
// through real folders only, however the path names Downloads (relative, or
// through a link to it); elsewhere by its path.
platform::Result<std::shared_ptr<const platform::Folder>> open_destination(const std::string& path,
                                                                           bool& through_link) {
  through_link = false;
  const auto downloads = platform::Folder::open(download_folder());
  std::error_code failed;
  const fs::path whole = fs::absolute(utf8_path(path), failed);
  if (downloads && !failed) {
    // From the top, each folder on the way: once one is Downloads, the rest
    // of the way lies below it.
    fs::path at;
    std::string below;
    bool inside = false;
    for (const auto& part : whole) {
      if (inside) {
        if (part.empty() || part == ".") continue;
        below += (below.empty() ? "" : "/") + utf8_of(part);
        continue;
      }
      at /= part;
      const auto folder = platform::Folder::open(utf8_of(at));
      inside = folder && (*folder)->id() == (*downloads)->id() &&
               (*folder)->device() == (*downloads)->device();
    }
    if (inside) {
      auto folder = platform::Folder::open_below(platform::Place{*downloads, below});
      if (!folder && folder.error() == ENOENT) through_link = platform::Folder::open(path).ok();
      return folder;
    }
  }
  return platform::Folder::open(path);
}

// Notes in the record that the held file `name` went to `where` (released,
// or to the Trash); what went wrong is said after `failed`.
void note_in_record(Voice& voice, RecordEntry::Kind kind, const std::string& name,
                    const std::string& where, const Clock& clock, const std::string& failed) {
  RecordEntry entry;
  entry.kind = kind;
  entry.time = utc_text(clock.now());
  entry.name = name;
  entry.path = where;
  const auto path = record_path();
  const auto recorded =
      path ? append_to_record(*path, entry) : platform::Status(platform::Error{ENOENT, {}});
  if (!recorded) voice.complain(failed + error_description(recorded.error(), path.value_or("")));
}

// A release, step by step: what is held, where it goes, the ticket that
// lets it through a running guard, and the move.
class Release {
 public:
  Release(Voice& voice, const HostRules& rules, Tickets& tickets, const Clock& clock)
      : voice_(voice), rules_(rules), tickets_(tickets), clock_(clock) {}

  int run(const std::string& name, const std::optional<std::string>& to, bool force) {
    if (!find_held(name)) return 1;
    if (!find_destination(name, to)) return 1;
    if (!force && !cleared(name)) return 1;
    if (!leave_ticket()) return 1;
    if (!move(name)) return 1;
    record(name);
    voice_.say("Released '" + shown(name) + "' to " + shown(destination_) + ".");
    give_mode_back();
    return 0;
  }

 private:
  // The held entry, what it is, and its hash; refused while it is written.
  bool find_held(const std::string& name) {
    const auto held = platform::Folder::open(QUARANTINE_DIR);
    const bool plain_name = held_name_form(name, rules_);
    if (held) file_ = platform::Place{*held, name};
    // A download still under way: not now (its record, too, comes once it
    // is whole), and not read to its end first.
    if (held && plain_name && platform::being_written(file_)) {
      voice_.complain("'" + shown(name) +
                      "' is still being written (a download still under way?); " +
                      "nothing was moved");
      return false;
    }
    const auto identity = held && plain_name
                              ? hash_entry(file_, sha256_)
                              : platform::Result<platform::Identity>(platform::Error{ENOENT, {}});
    if (!identity) {
      voice_.complain(not_held(name, "; nothing was moved", rules_));
      return false;
    }
    identity_ = *identity;
    return true;
  }

  // Where it came from, or `to`, reached as a hold reaches it.
  bool find_destination(const std::string& name, const std::optional<std::string>& to) {
    const auto found = last_hold(read_the_record(voice_), name);
    hold_ = found ? std::optional(found->first) : std::nullopt;
    const auto& hold = hold_;
    if (!hold && !to) {
      voice_.complain("there is no record of where '" + shown(name) +
                      "' came from; say where it goes with --to DIR");
      return false;
    }
    destination_ = to ? *to + "/" + (hold ? rules_.base_name(hold->path) : name) : hold->path;
    const std::string folder = to ? *to : platform::folder_part(destination_, rules_.separators());
    bool through_link = false;
    auto into = open_destination(folder, through_link);
    if (!into) {
      voice_.complain("cannot put it in " + shown(folder) + ": " +
                      (through_link ? "a link is on the way there, and tovrel follows no link "
                                      "below " +
                                          shown(download_folder())
                                    : error_description(into.error())) +
                      "; nothing was moved");
      return false;
    }
    into_ = *into;
    return true;
  }

  // A file the malware scanner flagged goes out only when the user insists:
  // its name may look harmless, and it was held for what is in it.
  bool cleared(const std::string& name) {
    if (!hold_ || !hold_->opinion || hold_->opinion->kind != Opinion::Kind::found) return true;
    voice_.complain("'" + shown(name) + "' stays held: " + opinion_words(*hold_->opinion) +
                    " in it; 'tovrel release --force " + shown(name) +
                    "' lets it out all the same");
    return false;
  }

  // A guard that is running lets this very file through once: by its id
  // where it is moved, by its size and contents where it is copied. Without
  // its ticket, it would hold it again at once.
  bool leave_ticket() {
    const bool copied = into_->device() != file_.root->device();
    ticket_ = Ticket{rules_.base_name(destination_),
                     identity_.size,
                     sha256_,
                     copied ? 0 : identity_.device,
                     copied ? 0 : identity_.id,
                     seconds_of(clock_.now()) + kTicketLife};
    if (const auto issued = tickets_.issue(ticket_, key_); !issued) {
      voice_.complain("the release ticket cannot be left in " +
                      shown(tickets_.folder().value_or("the state folder")) + ": " +
                      error_description(issued.error()) +
                      (issued.error() == EINVAL ? " (it is not a folder of tovrel's own)" : "") +
                      "; nothing was moved");
      return false;
    }
    return true;
  }

  // A copy that takes long keeps its ticket alive, so that it lasts as long
  // past the copy's end as past a rename's.
  bool move(const std::string& name) {
    const auto moved = put_back(file_, into_, rules_.base_name(destination_), [this] {
      ticket_.expires = seconds_of(clock_.now()) + kTicketLife;
      (void)tickets_.renew(ticket_, key_);
    });
    if (platform::moved(moved)) return true;
    tickets_.withdraw(key_);
    if (moved) {
      voice_.complain(shown(destination_) + " is taken; nothing was moved");
    } else {
      voice_.complain("cannot move '" + shown(name) + "' to " + shown(destination_) + ": " +
                      error_description(moved.error()) +
                      (moved.detail().empty() ? "" : " (" + moved.detail() + ")") +
                      "; nothing was moved");
    }
    return false;
  }

  // Held, it lost its execute bits, so that it could not be run there.
  void give_mode_back() {
    if (!hold_ || !hold_->mode || identity_.kind != platform::Identity::Kind::file) return;
    const auto given =
        platform::give_mode(*into_, rules_.base_name(destination_), identity_, *hold_->mode);
    if (!given) {
      voice_.complain("its permission bits (" + octal(*hold_->mode) +
                      ") could not be given back: " + error_description(given.error()) +
                      (given.detail().empty() ? "" : " (" + given.detail() + ")"));
    }
  }

  void record(const std::string& name) {
    note_in_record(voice_, RecordEntry::Kind::released, name, destination_, clock_,
                   "the release could not be recorded: ");
  }

  Voice& voice_;
  const HostRules& rules_;
  Tickets& tickets_;
  const Clock& clock_;
  platform::Place file_;
  platform::Identity identity_;
  std::string sha256_;
  std::string destination_;
  std::optional<RecordEntry> hold_;
  std::shared_ptr<const platform::Folder> into_;
  Ticket ticket_;
  std::string key_;
};

// Notes a move to the Trash in the record, so that the file is no longer
// taken for held.
void note_trashed(Voice& voice, const std::string& name, const std::string& where) {
  note_in_record(voice, RecordEntry::Kind::trashed, name, where, SystemClock(),
                 "the move of '" + shown(name) + "' to the Trash could not be recorded: ");
}

// Moves the held file at `file` to the Trash, and says so; whether it went.
bool trash(Voice& voice, const platform::Place& file) {
  const std::string name = file.name();
  if (platform::being_written(file)) {
    voice.complain("'" + shown(name) +
                   "' is still being written (a download still under way?); nothing was moved");
    return false;
  }
  const auto moved = platform::move_to_trash(file);
  if (!moved) {
    voice.complain("cannot move '" + shown(name) + "' to the Trash: " +
                   (moved.error() == EXDEV
                        ? moved.detail()
                        : error_description(moved.error()) +
                              (moved.detail().empty() ? "" : " (" + shown(moved.detail()) + ")")) +
                   "; nothing was moved");
    return false;
  }
  note_trashed(voice, name, *moved);
  voice.say("Moved '" + shown(name) + "' to the Trash: " + shown(from_home(*moved)) + ".");
  return true;
}

int remove(Voice& voice, const CommandLine& line) {
  const HostRules rules = HostRules::here();
  const auto file = held_entry(line.name, rules);
  if (!file) {
    voice.complain(not_held(line.name, "; nothing was moved", rules));
    return 1;
  }
  return trash(voice, *file) ? 0 : 1;
}

int purge(Voice& voice, const CommandLine& line) {
  const HostRules rules = HostRules::here();
  const std::int64_t before =
      seconds_of(SystemClock().now()) - static_cast<std::int64_t>(*line.older_than) * 86400;
  const auto held = platform::Folder::open(QUARANTINE_DIR);
  std::size_t moved = 0, failed = 0, kept = 0;
  std::vector<std::string> unknown;
  for (const Row& row : held_rows(voice)) {
    const auto at = row.hold ? seconds_of_utc_text(row.hold->time) : std::nullopt;
    if (!at) {
      unknown.push_back("'" + shown(row.name) + "'");
    } else if (*at > before) {
      ++kept;
    } else if (held && trash(voice, platform::Place{*held, row.name})) {
      ++moved;
    } else {
      ++failed;
    }
  }
  const auto files = [](std::size_t count) {
    return std::to_string(count) + (count == 1 ? " file" : " files");
  };
  const std::string days =
      std::to_string(*line.older_than) + (*line.older_than == 1 ? " day" : " days");
  voice.say(files(moved) + " held longer than " + days + " moved to the Trash; " + files(kept) +
            " held for less kept.");
  if (!unknown.empty()) {
    std::string names;
    for (std::size_t i = 0; i < unknown.size(); ++i) {
      names += (i == 0 ? "" : ", ") + unknown[i];
    }
    voice.say("Left alone, with no record of when " +
              std::string(unknown.size() == 1 ? "it was" : "they were") + " held: " + names +
              " ('tovrel delete NAME' moves one).");
  }
  return failed == 0 ? 0 : 1;
}

int release(Voice& voice, const CommandLine& line) {
  const HostRules rules = HostRules::here();
  const SystemClock clock;
  Tickets tickets(tickets_folder(), clock);
  Release release(voice, rules, tickets, clock);
  return release.run(line.name, line.to, line.force);
}

int help(Voice& voice, const CommandLine& line) {
  voice.say(line.name.empty() ? usage_text() : command_help(line.name));
  return 0;
}

int status(Voice& voice, const CommandLine&) {
  std::vector<std::string> lines;
  std::vector<std::string> complaints;
  const int running = guard_status(SystemClock(), held_names().size(), lines, complaints);
  for (const auto& line : lines) voice.say(line);
  for (const auto& complaint : complaints) voice.complain(complaint);
  return running;
}

int version(Voice& voice, const CommandLine&) {
  voice.say(std::string("tovrel ") + TOVREL_VERSION);
  return 0;
}

// What runs each command of parse_command_line's.
constexpr struct {
  const char* name;
  int (*run)(Voice&, const CommandLine&);
  bool acts;  // it changes what is held: once done, it stays done, said or not
} kCommands[] = {
    {"help", help, false},  {"version", version, false}, {"list", list, false},
    {"show", show, false},  {"release", release, true},  {"delete", remove, true},
    {"purge", purge, true}, {"status", status, false},
};

}  // namespace

std::string json_string(const std::string& text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    const long code_point = utf8_at(text, at, length);
    if (code_point < 0) {
      out += "\ufffd";  // not UTF-8: JSON cannot carry the byte itself
    } else if (code_point == '"' || code_point == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x20 || code_point == 0x7f) {
      out += "\\u00";
      out.push_back(digits[code_point >> 4]);
      out.push_back(digits[code_point & 0xf]);
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  return out + "\"";
}

int run_command(const std::vector<std::string>& args) {
  Voice voice;
  const CommandLine line = parse_command_line(args);
  if (!line.error.empty()) return voice.unknown(line);
  for (const auto& command : kCommands) {
    if (line.command != command.name) continue;
    if (line.help) {
      voice.say(command_help(line.command));
    } else if (const int status = command.run(voice, line); status != 0 || command.acts) {
      return status;
    }
    if (voice.unsaid() == 0) return 0;
    voice.complain("what was asked for could not be written: " + error_description(voice.unsaid()));
    return 1;
  }
  return voice.unknown(line);
}

}  // namespace tovrel
