#include "core/held_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "core/logger.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/host.hpp"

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

}  // namespace

std::vector<RecordEntry> read_the_record(const Paths& paths, Voice& voice) {
  const auto path = paths.record();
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

std::vector<std::string> held_names(const Paths& paths) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(utf8_path(paths.quarantine), error)) {
    const std::string name = utf8_of(entry.path().filename());
    if (!name.starts_with(".tovrel-")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<Row> held_rows(const Paths& paths, Voice& voice) {
  const auto entries = read_the_record(paths, voice);
  std::vector<Row> rows;
  for (const auto& name : held_names(paths)) {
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

std::string held_path(const Paths& paths, const std::string& name) {
  return paths.quarantine + "/" + name;
}

bool held_name_form(const std::string& name, const HostRules& rules) {
  return !name.empty() && name != "." && name != ".." && !name.starts_with(".tovrel-") &&
         name.find_first_of(rules.separators()) == std::string::npos;
}

std::optional<platform::Place> held_entry(const CommandContext& context, const std::string& name) {
  const bool plain_name = held_name_form(name, context.rules);
  const auto held = platform::Folder::open(context.paths.quarantine);
  if (!plain_name || !held) return std::nullopt;
  platform::Place place{*held, name};
  if (!platform::identity_beneath(place)) return std::nullopt;
  return place;
}

std::optional<std::string> meant(const CommandContext& context, const std::string& name) {
  const std::string base = context.rules.base_name(name);
  const auto held = held_names(context.paths);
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

std::string not_held(const CommandContext& context, const std::string& name,
                     const std::string& then) {
  const auto other = meant(context, name);
  return "'" + shown(name) + "' is not a file held in " + shown(context.paths.quarantine) + then +
         (other ? ". Did you mean '" + shown(*other) + "'?" : "");
}

void note_in_record(const CommandContext& context, Voice& voice, RecordEntry::Kind kind,
                    const std::string& name, const std::string& where, const std::string& failed) {
  RecordEntry entry;
  entry.kind = kind;
  entry.time = utc_text(context.clock.now());
  entry.name = name;
  entry.path = where;
  const auto path = context.paths.record();
  const auto recorded =
      path ? append_to_record(*path, entry) : platform::Status(platform::Error{ENOENT, {}});
  if (!recorded) voice.complain(failed + error_description(recorded.error(), path.value_or("")));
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

}  // namespace tovrel::commands
