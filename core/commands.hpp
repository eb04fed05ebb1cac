#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/host_rules.hpp"
#include "core/record.hpp"
#include "platform/result.hpp"

namespace tovrel {

// Where a command's lines go: the program's standard output and standard
// error, or a test's.
class CommandStreams {
 public:
  virtual ~CommandStreams() = default;
  // One line of what was asked for; why it could not be written whole.
  virtual platform::Status out(std::string_view line) = 0;
  // One line of what went wrong, or of how the program is used.
  virtual void err(std::string_view line) = 0;
};

// The program's own standard output and standard error.
class StandardStreams final : public CommandStreams {
 public:
  platform::Status out(std::string_view line) override;
  void err(std::string_view line) override;
};

// What a command runs with: the folders of this run, the host's rules, the
// time, and where its lines go. `main` gives the system's; a test its own.
struct CommandContext {
  const Paths& paths;
  const HostRules& rules;
  const Clock& clock;
  CommandStreams& streams;
  // How long `release` waits for the record's line of a file the guard held
  // a moment ago: its hash is made, and the malware scanner asked, first.
  std::chrono::milliseconds record_wait = std::chrono::seconds(10);
};

// The exit status of a command whose reader closed its output before the
// end (`tovrel list | head`): 128 and SIGPIPE's number, as a shell reports
// a program that the signal ended.
inline constexpr int kReaderGone = 141;

// What the command line asks for besides guarding (parse_command_line's
// commands). The exit status: 0, 1 when it could not be done (one line on
// standard error says why), 2 for a command line it does not take (what is
// wrong, and "Try 'tovrel --help'.", on standard error), kReaderGone when
// the reader of what was asked for went away, with nothing said; a command
// that acted (release, delete, purge) keeps its status whatever became of
// its output.
int run_command(const std::vector<std::string>& args, const CommandContext& context);

// The text of a JSON string, for `list --json` and for tests.
std::string json_string(const std::string& text);

}  // namespace tovrel
