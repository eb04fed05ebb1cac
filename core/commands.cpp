#include "core/commands.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>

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

namespace tovrel {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsageLine =
    "Usage: tovrel [--help | --version | status | list [--json] | release NAME [--to DIR]]";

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
  int unknown(const std::string& what) {
    complain(what);
    (void)platform::write_line(platform::Console::err, kUsageLine);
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
// a release came after it; and where in the record it stands.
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
        "}";
  }
  return text + (rows.empty() ? "]" : "\n]");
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
}

int list(Voice& voice, bool json) {
  const auto rows = held_rows(voice);
  if (json) {
    voice.say(json_rows(rows));
    return 0;
  }
  if (rows.empty()) {
    voice.say("Nothing is held in " + shown(QUARANTINE_DIR) + ".");
    return 0;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) voice.say("");
    say_row(voice, rows[i]);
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

// A release, step by step: what is held, where it goes, the ticket that
// lets it through a running guard, and the move.
class Release {
 public:
  Release(Voice& voice, const HostRules& rules, Tickets& tickets, const Clock& clock)
      : voice_(voice), rules_(rules), tickets_(tickets), clock_(clock) {}

  int run(const std::string& name, const std::optional<std::string>& to) {
    if (!find_held(name)) return 1;
    if (!find_destination(name, to)) return 1;
    if (!leave_ticket()) return 1;
    if (!move(name)) return 1;
    record(name);
    voice_.say("Released '" + shown(name) + "' to " + shown(destination_) + ".");
    return 0;
  }

 private:
  // The held entry, what it is, and its hash; refused while it is written.
  bool find_held(const std::string& name) {
    const auto held = platform::Folder::open(QUARANTINE_DIR);
    const bool plain_name = !name.empty() && name != "." && name != ".." &&
                            name.find_first_of(rules_.separators()) == std::string::npos;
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
      voice_.complain("'" + shown(name) + "' is not a file held in " + shown(QUARANTINE_DIR) +
                      "; nothing was moved");
      return false;
    }
    identity_ = *identity;
    return true;
  }

  // Where it came from, or `to`, reached as a hold reaches it.
  bool find_destination(const std::string& name, const std::optional<std::string>& to) {
    const auto found = last_hold(read_the_record(voice_), name);
    const std::optional<RecordEntry> hold = found ? std::optional(found->first) : std::nullopt;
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

  void record(const std::string& name) {
    RecordEntry entry;
    entry.kind = RecordEntry::Kind::released;
    entry.time = utc_text(clock_.now());
    entry.name = name;
    entry.path = destination_;
    const auto path = record_path();
    const auto recorded =
        path ? append_to_record(*path, entry) : platform::Status(platform::Error{ENOENT, {}});
    if (!recorded) {
      voice_.complain("the release could not be recorded: " +
                      error_description(recorded.error(), path.value_or("")));
    }
  }

  Voice& voice_;
  const HostRules& rules_;
  Tickets& tickets_;
  const Clock& clock_;
  platform::Place file_;
  platform::Identity identity_;
  std::string sha256_;
  std::string destination_;
  std::shared_ptr<const platform::Folder> into_;
  Ticket ticket_;
  std::string key_;
};

int command(Voice& voice, const std::vector<std::string>& args) {
  const std::string& first = args.front();
  if (first == "--help" || first == "-h") {
    if (args.size() > 1) return voice.unknown("--help takes nothing after it");
    voice.say(usage_text());
    return 0;
  }
  if (first == "--version") {
    if (args.size() > 1) return voice.unknown("--version takes nothing after it");
    voice.say(std::string("tovrel ") + TOVREL_VERSION);
    return 0;
  }
  if (first == "list") {
    if (args.size() == 1) return list(voice, false);
    if (args.size() == 2 && args[1] == "--json") return list(voice, true);
    return voice.unknown("list takes only --json");
  }
  if (first == "status") {
    if (args.size() > 1) return voice.unknown("status takes nothing after it");
    std::vector<std::string> lines;
    std::vector<std::string> complaints;
    const int status = guard_status(SystemClock(), lines, complaints);
    for (const auto& line : lines) voice.say(line);
    for (const auto& complaint : complaints) voice.complain(complaint);
    return status;
  }
  if (first == "release") {
    const HostRules rules = HostRules::here();
    const SystemClock clock;
    Tickets tickets(tickets_folder(), clock);
    Release release(voice, rules, tickets, clock);
    if (args.size() == 2) return release.run(args[1], std::nullopt);
    if (args.size() == 4 && args[2] == "--to") return release.run(args[1], args[3]);
    return voice.unknown("release takes a held file's name, and --to DIR");
  }
  return voice.unknown("unknown option or command '" + first + "'");
}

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

std::string usage_text() {
  return std::string(kUsageLine) +
         "\n"
         "\n"
         "Without arguments, tovrel watches your download folder (~/Downloads, or the\n"
         "desktop's own download folder where there is none) and moves every new\n"
         "installer into ~/.tovrelquarantine before it can be run, until you stop it\n"
         "(Ctrl-C).\n"
         "\n"
         "  status             whether Tovrel is running, since when, what it watches,\n"
         "                     and how many files it holds\n"
         "  list               the held files, newest first: where each came from, when,\n"
         "                     its size, its SHA-256, and where it was downloaded from\n"
         "  list --json        the same, as JSON, for scripts\n"
         "  release NAME       moves the held file NAME back where it came from; a\n"
         "                     tovrel that is running lets it through, once\n"
         "  release NAME --to DIR\n"
         "                     moves it into the folder DIR instead\n"
         "  --help             this text\n"
         "  --version          the version";
}

int run_command(const std::vector<std::string>& args) {
  Voice voice;
  const int status = command(voice, args);
  // A release that was made stays made, whether or not it could be said.
  if (status != 0 || voice.unsaid() == 0 || args.front() == "release") return status;
  voice.complain("what was asked for could not be written: " + error_description(voice.unsaid()));
  return 1;
}

}  // namespace tovrel
