#include <exception>

#include "core/commands.hpp"
#include "core/downlwatch.hpp"
#include "core/guard.hpp"
#include "core/logger.hpp"
#include "core/notifier.hpp"
#include "platform/console.hpp"

int main(int argc, char** argv) {
  tovrel::platform::keep_going_without_console();
  const auto args = tovrel::platform::command_line(argc, argv);
  if (!args.empty()) return tovrel::run_command(args);
  try {
    tovrel::Guard guard;
    tovrel::log_alerts(guard.console(), "LOG ALERT - Tovrel In Progress");
    guard.alerts().ualerts("👀 Tovrel In Operation and Now Monitering Downloads Folder");
    tovrel::scanner(guard);
  } catch (const std::exception& e) {
    (void)tovrel::platform::write_line(tovrel::platform::Console::err, e.what());
    return 1;
  }
  return 0;
}
