#include "core/downlwatch.hpp"

#include <chrono>

#include "core/filescanner.hpp"
#include "core/logger.hpp"
#include "core/notifier.hpp"
#include "platform/host.hpp"
#include "platform/interrupt.hpp"

namespace tovrel {

namespace {
// How long the notifications under way at a stop may take to end by
// themselves; the whole stop stays within a second.
constexpr auto kAlertsGrace = std::chrono::milliseconds(400);
}  // namespace

void FileScanner::on_created(const std::string& path, bool is_directory) {
  if (is_directory) return;
  filescan(path);
}

void FileScanner::on_moved(const std::string& source, const std::string& destination,
                           bool is_directory) {
  (void)source;
  if (is_directory || !suspiciousfile(destination)) return;
  filescan(destination);
}

void scanner() {
  const std::string downloads_path = platform::expand_home_relative("~/Downloads");
  console_line("Tovrel starting watch on: " + downloads_path);
  FileScanner event_handler;
  auto observer = platform::make_monitor();
  observer->schedule(event_handler, downloads_path, true);
  // Before the monitor's threads start, so that they never take the interrupt.
  platform::InterruptWait interrupt;
  observer->start();
  while (!interrupt.wait(1)) {
  }
  observer->stop();
  observer->join();
  end_holds();
  end_alerts(kAlertsGrace);
}

}  // namespace tovrel
