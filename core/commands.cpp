#include "core/commands.hpp"

#include <cerrno>

#include "core/command_line.hpp"
#include "core/command_list.hpp"
#include "core/command_release.hpp"
#include "core/command_trash.hpp"
#include "core/command_voice.hpp"
#include "core/held_files.hpp"
#include "core/one_guard.hpp"
#include "platform/console.hpp"

namespace tovrel {

platform::Status StandardStreams::out(std::string_view line) {
  return platform::write_line(platform::StandardStream::out, line);
}

void StandardStreams::err(std::string_view line) {
  (void)platform::write_line(platform::StandardStream::err, line);
}

namespace commands {

namespace {

int help(const CommandContext&, Voice& voice, const CommandLine& line) {
  voice.say(line.name.empty() ? usage_text() : command_help(line.name));
  return 0;
}

int version(const CommandContext&, Voice& voice, const CommandLine&) {
  voice.say(std::string("tovrel ") + TOVREL_VERSION);
  return 0;
}

int status(const CommandContext& context, Voice& voice, const CommandLine&) {
  std::vector<std::string> lines;
  std::vector<std::string> complaints;
  const int running = guard_status(context.paths, context.clock, held_names(context.paths).size(),
                                   lines, complaints);
  for (const auto& line : lines) voice.say(line);
  for (const auto& complaint : complaints) voice.complain(complaint);
  return running;
}

// What runs each command of parse_command_line's.
constexpr struct {
  const char* name;
  int (*run)(const CommandContext&, Voice&, const CommandLine&);
  bool acts;  // it changes what is held: once done, it stays done, said or not
} kCommands[] = {
    {"help", help, false},  {"version", version, false}, {"list", list, false},
    {"show", show, false},  {"release", release, true},  {"delete", remove, true},
    {"purge", purge, true}, {"status", status, false},
};

}  // namespace

}  // namespace commands

int run_command(const std::vector<std::string>& args, const CommandContext& context) {
  commands::Voice voice(context.streams);
  const CommandLine line = parse_command_line(args);
  if (!line.error.empty()) return voice.unknown(line);
  for (const auto& command : commands::kCommands) {
    if (line.command != command.name) continue;
    if (line.help) {
      voice.say(command_help(line.command));
    } else if (const int status = command.run(context, voice, line); status != 0 || command.acts) {
      return status;
    }
    if (voice.unsaid() == 0) return 0;
    // The reader went away (`tovrel list | head`): it had what it wanted,
    // and the command ends quietly, with the status of a program that a
    // closed pipe ended, as `ls` and `git` have it.
    if (voice.unsaid() == EPIPE) return kReaderGone;
    voice.complain("what was asked for could not be written: " + in_words(voice.unsaid()));
    return 1;
  }
  return voice.unknown(line);
}

}  // namespace tovrel
