#include "core/command_list.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "core/held_files.hpp"
#include "core/second_opinion.hpp"
#include "core/text.hpp"
#include "platform/path_names.hpp"

namespace tovrel {

namespace commands {

namespace {

// What the record says of a file, as `list --json` names it, by Recorded.
constexpr const char* kRecordedKeys[] = {"recorded", "being recorded", "of another file", "none"};

// Why a hold's line is incomplete, as `list` and `show` say it.
std::string cut_short_words(const std::string& word) {
  if (word == RecordEntry::kUnfinished) return "cut short: still being written when Tovrel stopped";
  if (word == RecordEntry::kUnhashed) return "cut short: Tovrel stopped before its hash was made";
  return "cut short (" + shown(word) + ")";
}

// {"verdict": "found", "finding": "Win.Trojan.Agent", "scanner": "ClamAV 1.4.6/27000"}
std::string json_opinion(const Opinion& opinion) {
  static constexpr const char* kVerdicts[] = {"clean", "found", "too-big", "failed"};
  const bool says = opinion.kind == Opinion::Kind::found || opinion.kind == Opinion::Kind::failed ||
                    (opinion.kind == Opinion::Kind::too_big && !opinion.finding.empty());
  return std::string("{\"verdict\": \"") + kVerdicts[static_cast<int>(opinion.kind)] +
         "\", \"finding\": " + (says ? json_string(opinion.finding) : "null") +
         ", \"scanner\": " + json_string(opinion.scanner) + "}";
}

// When it was held, for a script: RFC 3339 in UTC ("2026-12-09T14:00:00Z");
// null where the record's time cannot be read as one.
std::string rfc3339(const std::string& utc) {
  const auto at = seconds_of_utc_text(utc);
  if (!at) return "null";
  return json_string(utc_text(std::chrono::system_clock::time_point(std::chrono::seconds(*at))));
}

std::string json_rows(const Paths& paths, const std::vector<Row>& rows) {
  std::string text = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& hold = rows[i].hold;
    auto field = [&](const std::string& value) { return hold ? json_string(value) : "null"; };
    // A file being recorded: held when it came, as far as the file says.
    const std::string held = hold ? rfc3339(hold->time)
                             : rows[i].recorded == Recorded::being_recorded
                                 ? rfc3339(came_text(rows[i]))
                                 : "null";
    text += (i == 0 ? "\n  {" : ",\n  {");
    text +=
        "\"name\": " + json_string(rows[i].name) + ", \"from\": " + field(hold ? hold->path : "") +
        ", \"held\": " + held + ", \"size\": " + (hold ? std::to_string(hold->size) : "null") +
        ", \"sha256\": " + (hold && hold->sha256 != "-" ? json_string(hold->sha256) : "null") +
        ", \"origin\": " + (hold && !hold->origin.empty() ? json_string(hold->origin) : "null") +
        ", \"reason\": " + (hold && !hold->reason.empty() ? json_string(hold->reason) : "null") +
        ", \"quarantined\": " + json_string(held_path(paths, rows[i].name)) +
        ", \"mode\": " + (hold && hold->mode ? json_string(octal(*hold->mode)) : "null") +
        ", \"scan\": " + (hold && hold->opinion ? json_opinion(*hold->opinion) : "null") +
        ", \"record\": " + json_string(kRecordedKeys[static_cast<int>(rows[i].recorded)]) +
        ", \"cut_short\": " +
        (hold && !hold->cut_short.empty() ? json_string(hold->cut_short) : "null") + "}";
  }
  return text + (rows.empty() ? "]" : "\n]");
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

// One held file in one line: when and how long ago, its name, where it came
// from, and what it is.
std::string short_row(const CommandContext& context, const Row& row, std::int64_t now,
                      std::size_t name_width) {
  std::string name = shown(row.name);
  name.append(name_width - std::min(name_width, characters(name)), ' ');
  if (row.recorded == Recorded::being_recorded) {
    // Its age is the file's own: when it last changed, as it came.
    std::string when = when_held(came_text(row), now);
    when.resize(std::max<std::size_t>(when.size(), 34), ' ');
    return when + "  " + name + "  (being recorded)";
  }
  if (!row.hold) return shown(row.name) + "  (" + unrecorded_words(row.recorded) + ")";
  const RecordEntry& hold = *row.hold;
  const HostRules& rules = context.rules;
  // Its folder, where it kept its name; else the whole path.
  const std::string from = rules.base_name(hold.path) == row.name
                               ? platform::folder_part(hold.path, rules.separators())
                               : hold.path;
  // The ages in a column too, as far as "(23 hours ago)".
  std::string when = when_held(hold.time, now);
  when.resize(std::max<std::size_t>(when.size(), 34), ' ');
  std::string line =
      when + "  " + name + "  from " + last_part(shown(from_home(context.paths, from)), 40);
  const char* after = ": ";
  if (!hold.reason.empty()) line += std::exchange(after, "; ") + shown(hold.reason);
  if (hold.opinion) line += std::exchange(after, "; ") + opinion_words(*hold.opinion);
  if (!hold.cut_short.empty()) line += after + cut_short_words(hold.cut_short);
  return line;
}

// The held files one to a line, their names in a column; how many, and
// what can be done with them.
void say_short_rows(const CommandContext& context, Voice& voice, const std::vector<Row>& rows) {
  const std::int64_t now = seconds_of(context.clock.now());
  // The names in a column, as far as a name of some length goes.
  constexpr std::size_t kWidest = 30;
  std::size_t name_width = 0;
  for (const Row& row : rows) {
    if (row.hold || row.recorded == Recorded::being_recorded) {
      name_width = std::max(name_width, std::min(kWidest, characters(shown(row.name))));
    }
  }
  for (const Row& row : rows) voice.say(short_row(context, row, now, name_width));
  voice.say(std::to_string(rows.size()) + (rows.size() == 1 ? " file" : " files") + " held in " +
            shown(from_home(context.paths, context.paths.quarantine)) + ".");
  voice.say(
      "'tovrel show NAME' for details, 'tovrel release NAME' to put one back, "
      "'tovrel delete NAME' to move it to the Trash.");
}

// "4 bytes", and "so far" for a line cut short while it was written.
std::string size_words(const RecordEntry& hold) {
  return std::to_string(hold.size) + (hold.size == 1 ? " byte" : " bytes") +
         (hold.cut_short == RecordEntry::kUnfinished ? " so far" : "");
}

void say_row(Voice& voice, const Row& row, std::int64_t now) {
  voice.say(shown(row.name));
  if (!row.hold) {
    voice.say("  (" + unrecorded_words(row.recorded) + ")");
    return;
  }
  const RecordEntry& hold = *row.hold;
  voice.say("  from    " + shown(hold.path));
  voice.say("  held    " + when_held(hold.time, now));
  voice.say("  size    " + size_words(hold));
  if (!hold.cut_short.empty()) voice.say("  record  " + cut_short_words(hold.cut_short));
  if (hold.sha256 != "-") voice.say("  sha256  " + hold.sha256);
  if (!hold.origin.empty()) voice.say("  origin  " + shown(hold.origin));
  if (!hold.reason.empty()) voice.say("  why     it is " + shown(hold.reason));
  if (hold.opinion) {
    voice.say("  scan    " + opinion_words(*hold.opinion) + " (" + shown(hold.opinion->scanner) +
              ")");
  }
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
  if (rules.macos()) return "shasum -a 256 " + shell_quoted(path, rules);
  return "sha256sum " + shell_quoted(path, rules);
}

// What show says of a file whose hold is recorded, after its name and path.
void say_hold(const CommandContext& context, Voice& voice, const RecordEntry& hold,
              const std::string& path) {
  voice.say("  from    " + shown(hold.path));
  voice.say("  held    " + when_held(hold.time, seconds_of(context.clock.now())));
  voice.say("  size    " + size_words(hold));
  if (!hold.cut_short.empty()) voice.say("  record  " + cut_short_words(hold.cut_short));
  if (hold.sha256 != "-") {
    voice.say("  sha256  " + hold.sha256);
    voice.say("          Compare it with the checksum the publisher gives: " +
              shown(checksum_command(path, context.rules)));
  }
  if (!hold.origin.empty()) voice.say("  origin  " + shown(hold.origin));
  if (hold.mode) voice.say("  mode    " + octal(*hold.mode) + " (before it was held)");
  if (!hold.reason.empty()) voice.say("  why     it is " + shown(hold.reason));
  if (hold.opinion) {
    voice.say("  scan    " + opinion_words(*hold.opinion) + " (" + shown(hold.opinion->scanner) +
              ")");
  }
}

}  // namespace

int list(const CommandContext& context, Voice& voice, const CommandLine& line) {
  const auto rows = held_rows(context.paths, voice);
  if (line.json) {
    voice.say(json_rows(context.paths, rows));
    return 0;
  }
  if (rows.empty()) {
    voice.say("Nothing is held in " + shown(context.paths.quarantine) + ".");
    return 0;
  }
  if (line.long_form) {
    const std::int64_t now = seconds_of(context.clock.now());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) voice.say("");
      say_row(voice, rows[i], now);
    }
    return 0;
  }
  say_short_rows(context, voice, rows);
  return 0;
}

int show(const CommandContext& context, Voice& voice, const CommandLine& line) {
  const auto entries = read_the_record(context.paths, voice);
  const auto name = held_file_named(context, voice, entries, line.name, "");
  if (!name) return 1;
  const auto row = held_row(context, entries, *name);
  const std::string path = held_path(context.paths, *name);
  voice.say(shown(*name));
  voice.say("  path    " + shown(path));
  if (row && row->hold) {
    say_hold(context, voice, *row->hold, path);
  } else if (row && row->recorded == Recorded::being_recorded) {
    voice.say("  held    " + when_held(came_text(*row), seconds_of(context.clock.now())));
    voice.say("  (" + unrecorded_words(row->recorded) + ")");
  } else {
    voice.say("  (" + unrecorded_words(row ? row->recorded : Recorded::none) + ")");
  }
  return 0;
}

}  // namespace commands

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

}  // namespace tovrel
