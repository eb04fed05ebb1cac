#pragma once

#include "core/command_line.hpp"
#include "core/command_voice.hpp"
#include "core/commands.hpp"

namespace tovrel::commands {

// `tovrel release NAME [--to DIR] [--force]`: puts a held file back where
// it came from, or into DIR, past a running guard, with its permission bits.
int release(const CommandContext& context, Voice& voice, const CommandLine& line);

}  // namespace tovrel::commands
