#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/command_voice.hpp"
#include "core/commands.hpp"
#include "core/record.hpp"
#include "platform/beneath.hpp"

// The held files as the commands read them: the entries of the quarantine
// folder, and what the record says of each.
namespace tovrel::commands {

// The record as it stands; what cannot be read of it is said in one line on
// standard error.
std::vector<RecordEntry> read_the_record(const Paths& paths, Voice& voice);

// The files in the quarantine folder, but for the copy lane's folder of
// unfinished copies.
std::vector<std::string> held_names(const Paths& paths);

// A file in the quarantine folder, as the commands find it there.
struct HeldFile {
  std::string name;
  platform::Identity identity;
  platform::EntryTimes times;
};

// What the record can say of one held file.
enum class Recorded {
  line,            // the line of its hold
  being_recorded,  // held by the guard that runs, its line still to come
  other_file,      // lines of its name, none of them of this very file
  none,            // no line of its name
};

// One held file, and what the record says of it.
struct Row {
  std::string name;
  Recorded recorded = Recorded::none;
  std::optional<RecordEntry> hold;  // the line of its hold
  std::size_t line = 0;             // where in the record: later is newer, within a second too
  std::int64_t came = 0;  // when it last changed, in seconds: a file being recorded came then
  std::optional<RecordEntry::File> file;  // which file it is, for the record's notes
};

// Which file the held entry at `place` is now, for the record; nothing when
// it is gone.
std::optional<RecordEntry::File> file_at(const platform::Place& place);

// Since when the guard that runs now (holding its lock) runs, in seconds
// (0 where that cannot be read); nullopt when none runs.
std::optional<std::int64_t> guard_running_since(const Paths& paths);

// What the record (its lines in `entries`) says of `file`: the last line of
// a hold under its name that is of this very file (its device and id, and
// its birth where the system keeps one; its size unless the line was cut
// short), and that no release or move to the Trash came after. A line from
// before which file it is of was kept stands for the file only when the
// sizes agree and the file is no younger than the line. With no such line,
// a file that came while the guard running since `guard_since` runs is being
// recorded.
Row row_of(const std::vector<RecordEntry>& entries, const HeldFile& file,
           std::optional<std::int64_t> guard_since);

// The held files, newest first (a file recorded once its download ended may
// stand after later ones); files held before anything was recorded last.
std::vector<Row> held_rows(const Paths& paths, Voice& voice);
// The same, of the record as `entries` has it.
std::vector<Row> held_rows(const Paths& paths, const std::vector<RecordEntry>& entries);

// The held file `name` and what the record (`entries`) says of it; nothing
// when nothing is held under that name.
std::optional<Row> held_row(const CommandContext& context, const std::vector<RecordEntry>& entries,
                            const std::string& name);

// Where the file held as `name` is.
std::string held_path(const Paths& paths, const std::string& name);

// Whether `name` may name a held file: a plain name of an entry there.
bool held_name_form(const std::string& name, const HostRules& rules);

// The held entry `name`, a plain name of an entry there, or nothing.
std::optional<platform::Place> held_entry(const CommandContext& context, const std::string& name);

// The held file that `given` names, as show, release and delete take it:
// - a path to a file in the quarantine folder (~/.tovrelquarantine/tool.sh):
//   that file, exactly;
// - a plain name: the one held file that came under it, either held under
//   that name or, as the record says, downloaded under it ('tool.sh' for
//   'tool (1).sh', held beside an earlier 'tool.sh').
// A plain name that several held files came under names none of them: a
// second download of one name would otherwise be taken for the first. Then,
// as when nothing is held under the name, nullopt, once it is said on
// standard error, with `then` ("; nothing was moved") after what went wrong.
std::optional<std::string> held_file_named(const CommandContext& context, Voice& voice,
                                           const std::vector<RecordEntry>& entries,
                                           const std::string& given, const std::string& then);

// "'x' is not a file held in ~/.tovrelquarantine", `then`, and what it may
// have meant (the same name but for its case, the last name of a path to it,
// the name it was downloaded under), or where to see what is held.
std::string not_held(const CommandContext& context, const std::vector<RecordEntry>& entries,
                     const std::string& name, const std::string& then);

// Notes in the record that the held file `name` (`file`, where known) went
// to `where` (released, or to the Trash); what went wrong is said after
// `failed`.
void note_in_record(const CommandContext& context, Voice& voice, RecordEntry::Kind kind,
                    const std::string& name, const std::optional<RecordEntry::File>& file,
                    const std::string& where, const std::string& failed);

// When a file was held, as a person reads it everywhere: the local time to
// the second, and how long ago ("2026-12-16 21:09:05 (3 min ago)"); the
// record's own text when it cannot be read as a time. The seconds tell
// apart two downloads of one name a moment apart.
std::string when_held(const std::string& utc, std::int64_t now);

// What is said of a held file the record has no line of: being recorded,
// or why what it has is not shown.
std::string unrecorded_words(Recorded recorded);

// When a file being recorded came, as the record writes times: its age is
// the file's own.
std::string came_text(const Row& row);

// "0755": permission bits as chmod takes them.
std::string octal(std::uint32_t mode);

// A path with the home folder as '~', as the user says it.
std::string from_home(const Paths& paths, const std::string& path);

// A path as the user would type it at the host's shell, to be copied into a
// command: the home as '~' and the rest quoted where the shell needs it
// (POSIX); in double quotes where it holds a space (Windows).
std::string as_typed(const CommandContext& context, const std::string& path);

}  // namespace tovrel::commands
