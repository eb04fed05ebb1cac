#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace tovrel::platform {

// The operating system's name, read afresh at each call: "Linux", "Darwin",
// "Windows", or whatever another system calls itself. The rules that follow
// from it are core's (HostRules), which tests give any name.
std::string system_name();

// This process's id, as the system shows it (ps, Task Manager).
std::uint64_t process_id();

// The user's home directory, by this system's rule; nullopt when none is known.
std::optional<std::string> home_directory();

// "~/x" with the home directory in place of the tilde; anything else, or a
// path when no home is known, stays as written.
std::string expand_home_relative(const std::string& path);
// The same with `home` as the home directory.
std::string expand_with_home(const std::string& path, const std::optional<std::string>& home);

// The desktop's own download folder, as it records it (it need not exist):
// on XDG desktops XDG_DOWNLOAD_DIR in user-dirs.dirs, on Windows the
// Downloads known folder. nullopt when none is set.
std::optional<std::string> desktop_download_folder();

// The wall-clock time where the user is at `seconds` since 1970, by the
// system's time zone rules (TZ honoured where the C library reads it);
// nullopt when it cannot be told.
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
std::optional<LocalTime> local_time(std::int64_t seconds);

// Where the program keeps what it records: $XDG_STATE_HOME/tovrel (by
// default ~/.local/state/tovrel), %LOCALAPPDATA%\tovrel on Windows.
std::optional<std::string> state_folder();

// The files the program keeps in its state folder are read and written as
// regular files only: a link in their place is not followed, and a FIFO or a
// device is refused at once instead of opened (which could wait for ever).
// EINVAL says that something else has the name.

// Appends `line` (with its line end) to the file at `path` (made if need be,
// for the user alone) in one write, nothing of it kept back in a buffer of the
// program's; a last line a crash cut short is ended first, so that it stays
// apart; or why not. (Not forced to the disk: that would
// make every hold wait on the file system's journal; a line a crash cuts short
// is skipped when the file is read.)
Status append_line(const std::string& path, const std::string& line);
// The file at `path`, read whole; or why not (EFBIG when it is larger than
// `most` bytes).
Result<std::string> read_state_file(const std::string& path, std::size_t most);
}  // namespace tovrel::platform
