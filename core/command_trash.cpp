#include "core/command_trash.hpp"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/held_files.hpp"
#include "core/text.hpp"
#include "platform/beneath.hpp"
#include "platform/trash.hpp"
#include "platform/whole_file.hpp"

namespace tovrel::commands {

namespace {

// Notes a move to the Trash in the record, so that the file is no longer
// taken for held.
void note_trashed(const CommandContext& context, Voice& voice, const std::string& name,
                  const std::optional<RecordEntry::File>& file, const std::string& where) {
  note_in_record(context, voice, RecordEntry::Kind::trashed, name, file, where,
                 "the move of '" + shown(name) + "' to the Trash could not be recorded: ");
}

// Moves the held file at `file` to the Trash, and says so; whether it went.
bool trash(const CommandContext& context, Voice& voice, const platform::Place& file) {
  const std::string name = file.name();
  const auto which = file_at(file);
  if (platform::being_written(file)) {
    voice.complain("'" + shown(name) +
                   "' is still being written (a download still under way?); nothing was moved");
    return false;
  }
  const auto moved = platform::move_to_trash(file, context.paths.trash);
  if (!moved) {
    // Another file system, or a link in the Trash's way: the detail says
    // it all, where the error's words would mislead ("No such file").
    const bool said = moved.error() == EXDEV || moved.error() == ELOOP;
    voice.complain("cannot move '" + shown(name) + "' to the Trash: " +
                   (said ? shown(moved.detail()) : in_words(moved.error(), moved.detail())) +
                   "; nothing was moved");
    return false;
  }
  note_trashed(context, voice, name, which, *moved);
  voice.say("Moved '" + shown(name) + "' to the Trash: " + shown(from_home(context.paths, *moved)) +
            ".");
  return true;
}

// "1 file", "3 files".
std::string files(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " file" : " files");
}

// What purge did, and the files it left alone for want of a time.
void say_purged(Voice& voice, unsigned days, std::size_t moved, std::size_t kept,
                const std::vector<std::string>& unknown) {
  voice.say(files(moved) + " held longer than " + std::to_string(days) +
            (days == 1 ? " day" : " days") + " moved to the Trash; " + files(kept) +
            " held for less kept.");
  if (unknown.empty()) return;
  std::string names;
  for (std::size_t i = 0; i < unknown.size(); ++i) {
    names += (i == 0 ? "" : ", ") + unknown[i];
  }
  voice.say("Left alone, with no record of when " +
            std::string(unknown.size() == 1 ? "it was" : "they were") + " held: " + names +
            " ('tovrel delete NAME' moves one).");
}

}  // namespace

int remove(const CommandContext& context, Voice& voice, const CommandLine& line) {
  const auto entries = read_the_record(context.paths, voice);
  const auto name = held_file_named(context, voice, entries, line.name, "; nothing was moved");
  if (!name) return 1;
  const auto file = held_entry(context, *name);
  if (!file) {
    voice.complain(not_held(context, entries, *name, "; nothing was moved"));
    return 1;
  }
  return trash(context, voice, *file) ? 0 : 1;
}

int purge(const CommandContext& context, Voice& voice, const CommandLine& line) {
  const std::int64_t before =
      seconds_of(context.clock.now()) - static_cast<std::int64_t>(*line.older_than) * 86400;
  const auto held = platform::Folder::open(context.paths.quarantine);
  std::size_t moved = 0, failed = 0, kept = 0;
  std::vector<std::string> unknown;
  for (const Row& row : held_rows(context.paths, voice)) {
    const auto at = row.hold ? seconds_of_utc_text(row.hold->time) : std::nullopt;
    // Held a moment ago, whatever an older line of its name may say.
    if (row.recorded == Recorded::being_recorded) {
      ++kept;
    } else if (!at) {
      unknown.push_back("'" + shown(row.name) + "'");
    } else if (*at > before) {
      ++kept;
    } else if (held && trash(context, voice, platform::Place{*held, row.name})) {
      ++moved;
    } else {
      ++failed;
    }
  }
  say_purged(voice, *line.older_than, moved, kept, unknown);
  return failed == 0 ? 0 : 1;
}

}  // namespace tovrel::commands
