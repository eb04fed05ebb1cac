#pragma once

#include "core/command_line.hpp"
#include "core/command_voice.hpp"
#include "core/commands.hpp"

// The commands that tell of the held files and change nothing.
namespace tovrel::commands {

// `tovrel list`: one line per held file, newest first; --long says all the
// record has of each, --json all of it for scripts.
int list(const CommandContext& context, Voice& voice, const CommandLine& line);

// `tovrel show NAME`: all the record says of one held file, with the line
// to check its hash against the publisher's.
int show(const CommandContext& context, Voice& voice, const CommandLine& line);

}  // namespace tovrel::commands
