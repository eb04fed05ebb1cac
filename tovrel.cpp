#include <exception>

#include "core/commands.hpp"
#include "core/downlwatch.hpp"
#include "core/logger.hpp"
#include "core/notifier.hpp"
#include "platform/console.hpp"

int main(int argc, char** argv) {
  tovrel::platform::keep_going_without_console();
  const auto args = tovrel::platform::command_line(argc, argv);
  if (!args.empty()) return tovrel::run_command(args);
  try {
    tovrel::log_alerts("LOG ALERT - Tovrel In Progress");
    tovrel::ualerts("👀 Tovrel In Operation and Now Monitering Downloads Folder");
    tovrel::scanner();
  } catch (const std::exception& e) {
    tovrel::platform::write_line(tovrel::platform::Console::err, e.what());
    return 1;
  }
  return 0;
}
