#include "core/held_files.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>

#include "core/one_guard.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/copy_lane.hpp"
#include "platform/guard_lock.hpp"
#include "platform/host.hpp"
#include "platform/path_names.hpp"

namespace tovrel::commands {

namespace {

// The record is read whole: a hundred thousand holds are some 20 MB.
constexpr std::size_t kLargestRecord = 64u << 20;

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

std::int64_t seconds_from(std::int64_t nanoseconds) {
  constexpr std::int64_t kSecond = 1000000000;
  return nanoseconds / kSecond - (nanoseconds % kSecond < 0 ? 1 : 0);
}

// Two lines' files are one: the same id on the same file system, born at
// the same moment where both know when.
bool same_file(const RecordEntry::File& a, const RecordEntry::File& b) {
  return a.device == b.device && a.id == b.id && (!a.born || !b.born || *a.born == *b.born);
}

RecordEntry::File file_of(const HeldFile& file) {
  return RecordEntry::File{file.identity.device, file.identity.id, file.times.born};
}

// Whether the line of the hold `hold` is of `file`. A line that says which
// file it is of is of that file alone, and, whole, of it only as it was
// recorded (a file written into since is not the file hashed). One from
// before that was kept is of a file of its size that was there by then
// (made then, or else last changed then): a file that came later under its
// name is not.
bool of_file(const RecordEntry& hold, const HeldFile& file) {
  if (hold.file) {
    return same_file(*hold.file, file_of(file)) &&
           (!hold.cut_short.empty() || hold.size == file.identity.size);
  }
  const auto at = seconds_of_utc_text(hold.time);
  const std::int64_t there = seconds_from(file.times.born.value_or(file.times.changed));
  // The line's time is cut to its second.
  return at && hold.size == file.identity.size && there <= *at + 1;
}

// The held entry at `place`, as it is now; nothing when it is gone.
std::optional<HeldFile> held_file(const platform::Place& place) {
  const auto identity = platform::identity_beneath(place);
  if (!identity) return std::nullopt;
  const auto times = platform::times_beneath(place);
  return HeldFile{place.name(), *identity, times ? *times : platform::EntryTimes{}};
}

// When a row's file was held, as the record has it, where that is known:
// its line's time, or, being recorded, when it came.
std::optional<std::string> time_of(const Row& row) {
  if (row.hold) return row.hold->time;
  if (row.recorded == Recorded::being_recorded) return came_text(row);
  return std::nullopt;
}

// Whether the entry `name` of the quarantine folder, of the type `type`, is
// the copy lane's folder of unfinished copies: a file of that name is held
// like any other.
bool lane_folder(const std::string& name, std::filesystem::file_type type) {
  return name == platform::CopyLane::kUnfinished && type == std::filesystem::file_type::directory;
}

// row_of, of the lines `lines` (those of the file's name, in the record's
// order) alone.
Row row_of_lines(const std::vector<RecordEntry>& entries, const std::vector<std::size_t>& lines,
                 const HeldFile& file, std::optional<std::int64_t> guard_since) {
  Row row;
  row.name = file.name;
  row.came = seconds_from(file.times.changed);
  row.file = file_of(file);
  // The holds of its name that nothing ended since, in the record's order.
  std::vector<std::size_t> open;
  for (const std::size_t at : lines) {
    const RecordEntry& entry = entries[at];
    if (entry.kind == RecordEntry::Kind::held) {
      open.push_back(at);
      continue;
    }
    // A release or a move to the Trash ends the holds of the file it took;
    // one that does not say which file ends every hold of its name.
    std::erase_if(open, [&](std::size_t held) {
      const auto& held_file = entries[held].file;
      return !entry.file || !held_file || same_file(*held_file, *entry.file);
    });
  }
  for (auto held = open.rbegin(); held != open.rend(); ++held) {
    if (!of_file(entries[*held], file)) continue;
    row.recorded = Recorded::line;
    row.hold = entries[*held];
    row.line = *held;
    return row;
  }
  // Its change time is when it came into the quarantine folder, or later.
  // The guard holds files and links alone: anything else it never records.
  if (guard_since && row.came + 1 >= *guard_since &&
      file.identity.kind != platform::Identity::Kind::other) {
    row.recorded = Recorded::being_recorded;
  } else {
    row.recorded = open.empty() ? Recorded::none : Recorded::other_file;
  }
  return row;
}

}  // namespace

std::vector<RecordEntry> read_the_record(const Paths& paths, Voice& voice) {
  const auto path = paths.record();
  if (!path) return {};
  const auto text = platform::read_state_file(*path, kLargestRecord);
  if (!text) {
    if (text.error() != ENOENT) {
      voice.complain(
          "the record " + shown(*path) + " cannot be read: " +
          (text.error() == EINVAL ? "it is not a regular file" : in_words(text.error())) +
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

std::vector<std::string> held_names(const Paths& paths) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(utf8_path(paths.quarantine), error)) {
    const std::string name = utf8_of(entry.path().filename());
    if (!lane_folder(name, entry.symlink_status(error).type())) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<Row> held_rows(const Paths& paths, Voice& voice) {
  return held_rows(paths, read_the_record(paths, voice));
}

std::optional<RecordEntry::File> file_at(const platform::Place& place) {
  const auto file = held_file(place);
  if (!file) return std::nullopt;
  return file_of(*file);
}

std::optional<std::int64_t> guard_running_since(const Paths& paths) {
  const auto path = paths.guard_lock();
  if (!path) return std::nullopt;
  const auto holder = platform::GuardLock::holder(*path);
  if (!holder || !*holder) return std::nullopt;
  const auto& said = (*holder)->said;
  const auto note = said ? read_guard_note(*said) : std::nullopt;
  return note ? note->since : 0;
}

Row row_of(const std::vector<RecordEntry>& entries, const HeldFile& file,
           std::optional<std::int64_t> guard_since) {
  std::vector<std::size_t> lines;
  for (std::size_t at = 0; at < entries.size(); ++at) {
    if (entries[at].name == file.name) lines.push_back(at);
  }
  return row_of_lines(entries, lines, file, guard_since);
}

std::vector<Row> held_rows(const Paths& paths, const std::vector<RecordEntry>& entries) {
  // Each name's lines, in one reading of the record: it may hold a hundred
  // thousand lines.
  std::map<std::string, std::vector<std::size_t>> lines;
  for (std::size_t at = 0; at < entries.size(); ++at) lines[entries[at].name].push_back(at);
  const auto since = guard_running_since(paths);
  const auto held = platform::Folder::open(paths.quarantine);
  std::vector<Row> rows;
  if (!held) return rows;
  const std::vector<std::size_t> none;
  for (const auto& name : held_names(paths)) {
    const auto file = held_file(platform::Place{*held, name});
    if (!file) continue;  // gone meanwhile
    const auto found = lines.find(name);
    rows.push_back(
        row_of_lines(entries, found == lines.end() ? none : found->second, *file, since));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    const auto a_time = time_of(a);
    const auto b_time = time_of(b);
    if (a_time.has_value() != b_time.has_value()) return a_time.has_value();
    if (!a_time) return false;
    if (*a_time != *b_time) return *a_time > *b_time;
    return a.line > b.line;
  });
  return rows;
}

std::optional<Row> held_row(const CommandContext& context, const std::vector<RecordEntry>& entries,
                            const std::string& name) {
  const auto place = held_entry(context, name);
  const auto file = place ? held_file(*place) : std::nullopt;
  if (!file) return std::nullopt;
  return row_of(entries, *file, guard_running_since(context.paths));
}

std::string held_path(const Paths& paths, const std::string& name) {
  return paths.quarantine + "/" + name;
}

bool held_name_form(const std::string& name, const HostRules& rules) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(rules.separators()) == std::string::npos;
}

std::optional<platform::Place> held_entry(const CommandContext& context, const std::string& name) {
  const bool plain_name = held_name_form(name, context.rules);
  const auto held = platform::Folder::open(context.paths.quarantine);
  if (!plain_name || !held) return std::nullopt;
  platform::Place place{*held, name};
  const auto identity = platform::identity_beneath(place);
  if (!identity) return std::nullopt;
  if (name == platform::CopyLane::kUnfinished &&
      identity->kind == platform::Identity::Kind::other) {
    return std::nullopt;
  }
  return place;
}

namespace {

// The held files that came under `name`: the one held under it, and those
// the record says were downloaded under it; newest first.
std::vector<Row> came_under(const CommandContext& context, const std::vector<Row>& rows,
                            const std::string& name) {
  std::vector<Row> found;
  for (const Row& row : rows) {
    if (row.name == name || (row.hold && context.rules.base_name(row.hold->path) == name)) {
      found.push_back(row);
    }
  }
  return found;
}

// The held file a name that is not held meant: the one held file the last
// name of a path to it came under (~/Downloads/setup.sh), or the same name
// but for its case.
std::optional<std::string> meant(const CommandContext& context,
                                 const std::vector<RecordEntry>& entries, const std::string& name) {
  const std::string base = context.rules.base_name(name);
  const auto rows = held_rows(context.paths, entries);
  if (const auto under = came_under(context, rows, base); under.size() == 1) {
    return under.front().name;
  }
  const auto folded = [](std::string text) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  };
  for (const Row& row : rows) {
    if (folded(row.name) == folded(base)) return row.name;
  }
  return std::nullopt;
}

// Whether `path` leads to a file in the quarantine folder itself, however
// it names that folder (through a link, relative to here).
bool in_quarantine(const CommandContext& context, const std::string& path) {
  const auto folder =
      platform::Folder::open(platform::folder_part(path, context.rules.separators()));
  const auto quarantine = platform::Folder::open(context.paths.quarantine);
  return folder && quarantine && (*folder)->id() == (*quarantine)->id() &&
         (*folder)->device() == (*quarantine)->device();
}

// "1 byte", "2,048 bytes": a held file's size as it is now.
std::string size_now(const CommandContext& context, const std::string& name) {
  const auto place = held_entry(context, name);
  const auto identity = place ? platform::identity_beneath(*place)
                              : platform::Result<platform::Identity>(platform::Error{ENOENT, {}});
  if (!identity) return "gone meanwhile";
  return std::to_string(identity->size) + (identity->size == 1 ? " byte" : " bytes");
}

}  // namespace

std::optional<std::string> held_file_named(const CommandContext& context, Voice& voice,
                                           const std::vector<RecordEntry>& entries,
                                           const std::string& given, const std::string& then) {
  const std::string base = context.rules.base_name(given);
  if (base != given) {
    if (held_name_form(base, context.rules) && in_quarantine(context, given) &&
        held_entry(context, base)) {
      return base;
    }
    voice.complain(not_held(context, entries, given, then));
    return std::nullopt;
  }
  const auto under = came_under(context, held_rows(context.paths, entries), given);
  if (under.size() == 1 && held_entry(context, under.front().name)) return under.front().name;
  if (under.size() <= 1) {
    voice.complain(not_held(context, entries, given, then));
    return std::nullopt;
  }
  voice.complain("'" + shown(given) + "' names " + std::to_string(under.size()) + " held files" +
                 then + ". Say which by its path:");
  const std::int64_t now = seconds_of(context.clock.now());
  std::vector<std::string> typed;
  std::size_t width = 0;
  for (const Row& row : under) {
    typed.push_back(as_typed(context, held_path(context.paths, row.name)));
    width = std::max(width, typed.back().size());
  }
  for (std::size_t i = 0; i < under.size(); ++i) {
    const Row& row = under[i];
    voice.complain_more(
        "  " + typed[i] + std::string(width - typed[i].size() + 2, ' ') +
        (row.hold ? "held " + when_held(row.hold->time, now) : unrecorded_words(row.recorded)) +
        ", " + size_now(context, row.name));
  }
  return std::nullopt;
}

std::string not_held(const CommandContext& context, const std::vector<RecordEntry>& entries,
                     const std::string& name, const std::string& then) {
  const auto other = meant(context, entries, name);
  return "'" + shown(name) + "' is not a file held in " + shown(context.paths.quarantine) + then +
         (other ? ". Did you mean '" + shown(*other) + "'?"
                : ". 'tovrel list' shows the held files.");
}

void note_in_record(const CommandContext& context, Voice& voice, RecordEntry::Kind kind,
                    const std::string& name, const std::optional<RecordEntry::File>& file,
                    const std::string& where, const std::string& failed) {
  RecordEntry entry;
  entry.kind = kind;
  entry.time = utc_text(context.clock.now());
  entry.name = name;
  entry.path = where;
  entry.file = file;
  const auto path = context.paths.record();
  const auto recorded =
      path ? append_to_record(*path, entry) : platform::Status(platform::Error{ENOENT, {}});
  if (!recorded) voice.complain(failed + in_words(recorded.error(), path.value_or("")));
}

std::string unrecorded_words(Recorded recorded) {
  switch (recorded) {
    case Recorded::being_recorded:
      return "being recorded: what the record says of it comes once it is whole";
    case Recorded::other_file:
      return "the record's line of this name is of another file, and is not shown";
    case Recorded::line:
    case Recorded::none:
      break;
  }
  return "held before tovrel kept a record";
}

std::string came_text(const Row& row) {
  return utc_text(std::chrono::system_clock::time_point(std::chrono::seconds(row.came)));
}

std::string when_held(const std::string& utc, std::int64_t now) {
  const auto at = seconds_of_utc_text(utc);
  const auto local = at ? local_time_text(*at, true) : std::nullopt;
  if (!local) return shown(utc);
  return *local + " (" + age_text(*at, now) + ")";
}

std::string octal(std::uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string from_home(const Paths& paths, const std::string& path) {
  const auto& home = paths.home;
  if (!home || home->empty() || !path.starts_with(*home)) return path;
  if (path.size() == home->size()) return "~";
  const char next = path[home->size()];
  return next == '/' || next == '\\' ? "~" + path.substr(home->size()) : path;
}

std::string as_typed(const CommandContext& context, const std::string& path) {
  if (context.rules.windows()) {
    return shown(path.find_first_of(" &()^;,") == std::string::npos ? path : "\"" + path + "\"");
  }
  // Each name quoted where the shell needs it ("~/.tovrelquarantine/'tool
  // (1).sh'"), and '~' left bare, where alone the shell reads it.
  const std::string whole = from_home(context.paths, path);
  std::string typed;
  for (std::size_t start = 0; start <= whole.size();) {
    const std::size_t end = std::min(whole.find('/', start), whole.size());
    const std::string name = whole.substr(start, end - start);
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             std::string_view("._-+,:@%=").find(c) != std::string_view::npos;
    });
    if (plain || (start == 0 && name == "~")) {
      typed += name;
    } else {
      typed += "'";
      for (const char c : name) typed += c == '\'' ? std::string("'\\''") : std::string(1, c);
      typed += "'";
    }
    if (end < whole.size()) typed += "/";
    start = end + 1;
  }
  return shown(typed);
}

}  // namespace tovrel::commands
