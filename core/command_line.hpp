#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tovrel {

// What a command line asks for besides guarding, read as users type it: the
// command first, then its NAME and options in any order ("--to DIR" or
// "--to=DIR"; "--" ends the options, for a name that starts with '-').
struct CommandLine {
  // "help", "version", "list", "show", "release", "delete" or "purge";
  // empty when the first word is none of them.
  std::string command;
  std::string name;                    // show, release, delete: a held file's; help: a command's
  std::optional<std::string> to;       // release --to DIR
  std::optional<unsigned> older_than;  // purge --older-than DAYS
  bool json = false;                   // list --json
  bool long_form = false;              // list --long
  bool force = false;                  // release --force
  bool help = false;                   // COMMAND --help: its usage, and nothing done
  std::string error;                   // what is wrong with it, in words; empty when nothing
};

CommandLine parse_command_line(const std::vector<std::string>& args);

// "Usage: tovrel release NAME [--to DIR]"; the general one for any name
// that is no command.
std::string usage_line(const std::string& command);
// What `tovrel COMMAND --help` prints: its usage line, and what it does.
std::string command_help(const std::string& command);
// What `tovrel --help` prints.
std::string usage_text();

}  // namespace tovrel
