#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/host_rules.hpp"
#include "platform/beneath.hpp"

namespace tovrel {

// What a file is, beyond its name: a program or an installer package for
// the host system, as "a Linux program (ELF executable)", said after "it
// is". The name table of HostRules stays the first word; these are the
// second.

// How many bytes from its start a file is looked at (a compound file's
// directory sector and a disk image's trailer are read where they lie).
constexpr std::size_t kHeadBytes = 4096;

// A type that the host runs when it is opened and that no content tells
// (a Windows batch file, a macOS .command), by the file's name.
std::optional<std::string> runs_by_name(const HostRules& rules, std::string_view name);

// What the contents show the file to be, when a program or an installer
// package for the host; nullopt for anything else.
std::optional<std::string> program_in(const HostRules& rules, const platform::Contents& contents);

// Whether `head`, the first bytes of a file, holds nothing yet: empty, or
// zeros only (a download that sets its size first and fills it later).
bool nothing_yet(std::string_view head);

}  // namespace tovrel
