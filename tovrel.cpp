#include <exception>
#include <utility>

#include "core/commands.hpp"
#include "core/config.hpp"
#include "core/downlwatch.hpp"
#include "core/guard.hpp"
#include "core/host_rules.hpp"
#include "core/logger.hpp"
#include "core/notifier.hpp"
#include "core/one_guard.hpp"
#include "core/verdict_texts.hpp"
#include "platform/console.hpp"

int main(int argc, char** argv) {
  tovrel::platform::keep_going_without_console();
  // The folders of this run, QUARANTINE_DIR among them, before anything
  // else: whatever runs next is given them.
  tovrel::Paths paths = tovrel::resolve_paths();
  const tovrel::SystemClock clock;
  const auto args = tovrel::platform::command_line(argc, argv);
  if (!args.empty()) {
    const tovrel::HostRules rules = tovrel::HostRules::here();
    tovrel::StandardStreams streams;
    return tovrel::run_command(args, {paths, rules, clock, streams});
  }
  using tovrel::platform::StandardStream;
  using tovrel::platform::write_line;
  // One guard at a time: a second would hold what the first holds, and tell
  // the user twice, once of a failure.
  tovrel::Claim claim = tovrel::claim_the_run(paths, clock);
  if (!claim.refused.empty()) {
    (void)write_line(StandardStream::err, claim.refused);
    return 1;
  }
  if (!claim.warning.empty()) (void)write_line(StandardStream::err, claim.warning);
  const std::string downloads = paths.downloads;
  // Once the user is told that Downloads is guarded, the end of it is said
  // too, whatever ends it.
  bool guarded = false;
  int status = 0;
  try {
    tovrel::Guard guard(std::move(paths));
    tovrel::log_alerts(guard.console(), "LOG ALERT - Tovrel In Progress");
    guard.alerts().ualerts("👀 Tovrel In Operation and Now Monitering Downloads Folder");
    guarded = true;
    // The lock is looked at as long as the guard runs: another guard that
    // took it meanwhile is the one that runs on, and Downloads is guarded
    // still.
    std::string ends;
    try {
      tovrel::scanner(guard,
                      [&] { return tovrel::keep_the_run(claim, guard.console(), clock, ends); });
    } catch (const std::exception& e) {
      (void)write_line(StandardStream::err, e.what());
      // The desktop was told Tovrel runs: it is told it stopped, and why.
      guard.alerts().notice(tovrel::stopped_message(e.what()), tovrel::Notice::stopped);
      status = 1;
    }
    if (!ends.empty()) {
      (void)write_line(StandardStream::err, ends);
      return 1;
    }
  } catch (const std::exception& e) {
    (void)write_line(StandardStream::err, e.what());
    status = 1;
  }
  // After everything the guard started has ended: its last line.
  if (guarded) (void)write_line(StandardStream::out, tovrel::stopped_line(downloads));
  return status;
}
