#include <exception>

#include "core/downlwatch.hpp"
#include "core/logger.hpp"
#include "core/notifier.hpp"
#include "platform/console.hpp"

int main() {
  tovrel::platform::keep_going_without_console();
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
