#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel {

// Names come from the disk and may hold any byte but '/' and NUL: line
// ends, terminal escapes, bytes that are not UTF-8. These give each reader
// a form it can take safely.

// The code point of the well-formed UTF-8 sequence at `at`, and its length
// in `length`; -1 (and a length of 1) for a byte that starts none: a stray
// continuation, a cut sequence, an overlong form, a surrogate, or a value
// beyond U+10FFFF.
long utf8_at(std::string_view text, std::size_t at, std::size_t& length);

// The text as the console shows it: control characters, bytes that are not
// UTF-8, and the marks that turn text around or break its line, in a
// visible escaped form (\n, \t, \x1b, \xff, \u202e); everything else as it
// is. No name can then write a line that reads as the guard's own, nor
// reach the terminal as a command.
std::string shown(std::string_view text);

// The text as valid UTF-8: each byte that is not, U+FFFD.
std::string valid_utf8(std::string_view text);

// A moment (seconds since 1970) as the user's clock shows it, by their time
// zone: "2026-12-16 21:09", and ":05" after it `with_seconds`; nullopt when
// it cannot be told.
std::optional<std::string> local_time_text(std::int64_t seconds, bool with_seconds);
// How long before `now` the moment `seconds` was: "just now" (a clock set
// back, too), "3 min ago", "5 hours ago", "2 days ago".
std::string age_text(std::int64_t seconds, std::int64_t now);

}  // namespace tovrel
