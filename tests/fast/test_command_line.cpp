// The command line as users type it: argv in, the command and what it
// takes out, or the usage error.

#include <gtest/gtest.h>

#include "core/command_line.hpp"

namespace tovrel {
namespace {

TEST(CommandLine, AsUsersTypeIt) {
  const struct {
    std::vector<std::string> args;
    std::string command;
    std::string name;
    std::optional<std::string> to;
    std::string error;  // the start of it; empty: none
    bool help = false;
  } cases[] = {
      {{"list"}, "list", "", {}, ""},
      {{"release", "a.sh"}, "release", "a.sh", {}, ""},
      {{"release", "a.sh", "--to", "/t"}, "release", "a.sh", "/t", ""},
      {{"release", "--to", "/t", "a.sh"}, "release", "a.sh", "/t", ""},
      {{"release", "a.sh", "--to=/t"}, "release", "a.sh", "/t", ""},
      {{"release", "--to=/t=x", "a.sh"}, "release", "a.sh", "/t=x", ""},
      {{"release", "--", "-a.sh"}, "release", "-a.sh", {}, ""},
      {{"show", "a.sh"}, "show", "a.sh", {}, ""},
      {{"delete", "a.sh"}, "delete", "a.sh", {}, ""},
      {{"-h"}, "help", "", {}, ""},
      {{"--help"}, "help", "", {}, ""},
      {{"help", "release"}, "help", "release", {}, ""},
      {{"-V"}, "version", "", {}, ""},
      {{"--version"}, "version", "", {}, ""},
      // A command's own help, whatever else is on the line.
      {{"release", "--help"}, "release", "", {}, "", true},
      {{"release", "--bogus", "-h"}, "release", "", {}, "", true},
      {{"purge", "--help"}, "purge", "", {}, "", true},
      // Usage errors.
      {{"--bogus"}, "", "", {}, "unknown option '--bogus'"},
      {{"remove", "a.sh"}, "", "", {}, "unknown command 'remove'"},
      // What the user typed is shown as a name is: no byte of it reaches the terminal as a command.
      {{"l\x1b[2Jst"}, "", "", {}, "unknown command 'l\\x1b[2Jst'"},
      {{"list", "\x1b]0;x\x07"}, "list", "", {}, "list takes nothing like '\\x1b]0;x\\x07'"},
      {{"release"}, "release", "", {}, "release needs the NAME of a held file"},
      {{"release", "--to", "/t"}, "release", "", "/t", "release needs the NAME"},
      {{"release", "a.sh", "--to"}, "release", "a.sh", {}, "--to needs a folder"},
      {{"release", "a.sh", "--to="}, "release", "a.sh", {}, "--to needs a folder"},
      {{"release", "a.sh", "--to", "/a", "--to", "/b"}, "release", "a.sh", "/a", "--to is given"},
      {{"release", "a.sh", "b.sh"}, "release", "a.sh", {}, "release takes one name, not 'b.sh'"},
      {{"release", "a.sh", "--from", "x"},
       "release",
       "a.sh",
       {},
       "release takes no option '--from'"},
      {{"show", "a.sh", "--to", "/t"}, "show", "a.sh", {}, "show takes no option '--to'"},
      {{"list", "--yaml"}, "list", "", {}, "list takes no option '--yaml'"},
      {{"list", "a.sh"}, "list", "", {}, "list takes nothing like 'a.sh'"},
      {{"list", "--json=yes"}, "list", "", {}, "list takes no option '--json=yes'"},
      {{"list", "--json", "--long"}, "list", "", {}, "list takes --json or --long, not both"},
      {{"--version", "x"}, "version", "", {}, "version takes nothing like 'x'"},
      {{"help", "bogus"}, "help", "bogus", {}, "there is no command 'bogus'"},
      {{"purge"}, "purge", "", {}, "purge needs --older-than DAYS"},
      {{"purge", "--older-than", "-1"}, "purge", "", {}, "--older-than takes a number of days"},
      {{"purge", "--older-than=7d"}, "purge", "", {}, "--older-than takes a number of days"},
  };
  for (const auto& c : cases) {
    std::string typed;
    for (const auto& arg : c.args) typed += arg + " ";
    SCOPED_TRACE(typed);
    const CommandLine line = parse_command_line(c.args);
    EXPECT_EQ(line.command, c.command);
    EXPECT_EQ(line.name, c.name);
    EXPECT_EQ(line.to, c.to);
    EXPECT_EQ(line.help, c.help);
    if (c.error.empty()) {
      EXPECT_EQ(line.error, "");
    } else {
      EXPECT_TRUE(line.error.starts_with(c.error)) << line.error;
    }
  }
  // The options that are no name or folder.
  EXPECT_TRUE(parse_command_line({"list", "--json"}).json);
  EXPECT_TRUE(parse_command_line({"list", "--long"}).long_form);
  EXPECT_EQ(parse_command_line({"purge", "--older-than", "30"}).older_than, 30u);
  EXPECT_EQ(parse_command_line({"purge", "--older-than=0"}).older_than, 0u);
}

// A mistyped command gets the commands it may have meant: those fewest
// edits away (a letter put in, left out, changed, or two swapped), where
// that is at most one edit in three letters typed. A word further from
// every command gets no guess.
TEST(CommandLine, AMistypedCommandGetsWhatItMayHaveMeant) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"lst"}, "unknown command 'lst'. Did you mean 'list'?"},
      {{"lsit", "--long"}, "unknown command 'lsit'. Did you mean 'list'?"},
      {{"LIST"}, "unknown command 'LIST'. Did you mean 'list'?"},
      {{"relase", "a.sh"}, "unknown command 'relase'. Did you mean 'release'?"},
      {{"realese", "a.sh"}, "unknown command 'realese'. Did you mean 'release'?"},
      {{"shwo", "a.sh"}, "unknown command 'shwo'. Did you mean 'show'?"},
      {{"delte", "a.sh"}, "unknown command 'delte'. Did you mean 'delete'?"},
      {{"purg"}, "unknown command 'purg'. Did you mean 'purge'?"},
      {{"stauts"}, "unknown command 'stauts'. Did you mean 'status'?"},
      {{"versoin"}, "unknown command 'versoin'. Did you mean 'version'?"},
      {{"--hlep"}, "unknown option '--hlep'. Did you mean '--help'?"},
      {{"--verison"}, "unknown option '--verison'. Did you mean '--version'?"},
      {{"help", "relese"}, "there is no command 'relese'. Did you mean 'release'?"},
      {{"sow"}, "unknown command 'sow'. Did you mean 'show'?"},
      // Too far from any: no guess.
      {{"stop"}, "unknown command 'stop'"},
      {{"remove", "a.sh"}, "unknown command 'remove'"},
      {{"ls"}, "unknown command 'ls'"},
      {{"x"}, "unknown command 'x'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--list"}, "unknown option '--list'"},
      {{"help", "bogus"}, "there is no command 'bogus'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(parse_command_line(c.args).error, c.error);
  }
}

// Every command's help names it, and the whole help names every command.
TEST(CommandLine, HelpNamesEveryCommand) {
  const std::string all = usage_text();
  for (const char* command : {"list", "show", "release", "delete", "purge", "help"}) {
    SCOPED_TRACE(command);
    EXPECT_TRUE(command_help(command).starts_with(std::string("Usage: tovrel ") + command));
    EXPECT_NE(all.find(std::string("\n  ") + command + " "), std::string::npos);
  }
  EXPECT_EQ(usage_line("version"), "Usage: tovrel --version");
}

}  // namespace
}  // namespace tovrel
