#pragma once

#include "core/command_line.hpp"
#include "core/command_voice.hpp"
#include "core/commands.hpp"

// The commands that move held files to the desktop's trash, from where the
// user can put them back.
namespace tovrel::commands {

// `tovrel delete NAME`.
int remove(const CommandContext& context, Voice& voice, const CommandLine& line);

// `tovrel purge --older-than DAYS`: what was held longer than that; a file
// with no record of its hold stays, and is named.
int purge(const CommandContext& context, Voice& voice, const CommandLine& line);

}  // namespace tovrel::commands
