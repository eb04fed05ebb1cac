#pragma once

#include <string>
#include <string_view>

#include "core/command_line.hpp"
#include "core/commands.hpp"
#include "core/logger.hpp"
#include "core/text.hpp"

namespace tovrel::commands {

// What a command says: what was asked for on standard output, complaints on
// standard error. The first error in writing what was asked for is kept, and
// nothing more is written after it: a reader that went away wants no more,
// and what follows a lost line would read as if nothing were missing.
class Voice {
 public:
  explicit Voice(CommandStreams& streams) : streams_(streams) {}

  void say(const std::string& line) {
    if (unsaid_ != 0) return;
    if (const auto said = streams_.out(line); !said) unsaid_ = said.error();
  }
  void complain(const std::string& line) { streams_.err("tovrel: " + line); }
  // A line that goes on from a complaint (one of a list), as it is.
  void complain_more(const std::string& line) { streams_.err(line); }
  // A command line it does not take: what is wrong, how the command is
  // used, and where to read more.
  int unknown(const CommandLine& line) {
    complain(line.error);
    if (!line.command.empty()) streams_.err(usage_line(line.command));
    streams_.err("Try 'tovrel --help'.");
    return 2;
  }
  // The error number that kept a line of what was asked for from being
  // written; 0 when all were.
  int unsaid() const { return unsaid_; }

 private:
  CommandStreams& streams_;
  int unsaid_ = 0;
};

}  // namespace tovrel::commands
