#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/beneath.hpp"

namespace tovrel {

// True when the file's extension is one of this host system's installer or
// executable types.
bool suspiciousfile(const std::string& path);

// Moves the file into QUARANTINE_DIR; its new path, or nothing after a
// failure, which has been written to the console already. Waits for a move
// across file systems to be done. Never throws.
std::optional<std::string> quarantine(const std::string& filepath);

// Screens one newly arrived file, holds it when it is suspicious, and tells:
// the file's console lines, from "Dectected New file" on, and one alert. A
// hold that takes a copy across file systems is made on the copy lane, so
// that it holds up no other file, and the file's lines come once it is done.
// The file is reached below its held folder, through real folders only, and
// named as `filepath`, as the watch reported it.
void filescan(const std::string& filepath, const platform::Place& file);
// The same for a file below no held folder: its own folder is found now.
void filescan(const std::string& filepath);

// Finds the quarantine folder, if it is there, once and for all: a link to
// it is followed now, and not again.
void find_quarantine();

// Ends the copy in hand (the partial copy goes) and forgets the files that
// wait for their writers; they stay where they are, and nothing is said.
void end_holds();

// The quarantine folder, held, made if `create` and it is not there yet;
// nullptr and the error number otherwise.
std::shared_ptr<const platform::Folder> quarantine_folder(bool create, int& error);
// Whether the entry at `file` lies in the quarantine folder, or in one this
// run held files in before it was moved away (into Downloads, say): a held
// file, or the program's own, and never a download.
bool held_already(const platform::Place& file);

// The pieces, for the callers above and for tests.

// Where a file is held, or the console line that says why it is not.
struct Hold {
  std::optional<std::string> path;
  std::string failure;
  std::shared_ptr<const platform::Folder> folder;  // the quarantine folder, when held
  std::string held_as;                             // its name there
};
// Moves the file at `from` (named `filepath`) into `quarantine_dir`; `then`
// is told how it went, at once on this thread, or on the copy lane once a
// copy across file systems is done.
void hold_into(const std::string& filepath, const platform::Place& from,
               const std::string& quarantine_dir, std::function<void(const Hold&)> then);
// hold_into(), waited for, with its failure line on the console.
std::optional<std::string> quarantine_into(const std::string& filepath,
                                           const std::string& quarantine_dir);
std::string base_name(const std::string& path, bool windows);
// From the last dot of `name`; empty when there is no dot, or only dots
// before the last one (".sh", "..run").
std::string extension_of(const std::string& name);
std::string lower_case(std::string_view text);
// The n-th name tried in the quarantine folder: "setup.sh", "setup (1).sh",
// ..., shortened to stay within `name_max` bytes.
std::string held_name(const std::string& name, int n, std::size_t name_max = 255);

std::string held_message(const std::string& name);
std::string not_held_message(const std::string& name);
std::string verified_message(const std::string& name);

}  // namespace tovrel
