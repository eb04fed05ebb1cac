#include "core/downlwatch.hpp"

#include <chrono>

#include "core/config.hpp"
#include "core/filescanner.hpp"
#include "core/logger.hpp"
#include "core/notifier.hpp"
#include "core/record.hpp"
#include "platform/host.hpp"
#include "platform/interrupt.hpp"
#include "platform/tree_index.hpp"

namespace tovrel {

namespace {
// How long the notifications under way at a stop may take to end by
// themselves; the whole stop stays within a second.
constexpr auto kAlertsGrace = std::chrono::milliseconds(400);
}  // namespace

void FileScanner::screen(const std::string& path) const {
  platform::Place file;
  const auto root = observer_.root();
  // Downloads lost a moment ago: what was reported is not where it was.
  if (root) platform::place_below(root, path, file);
  filescan(path, file);
}

void FileScanner::on_created(const std::string& path, bool is_directory) {
  if (is_directory) return;
  screen(path);
}

void FileScanner::on_moved(const std::string& source, const std::string& destination,
                           bool is_directory) {
  (void)source;
  if (is_directory || !suspiciousfile(destination)) return;
  screen(destination);
}

namespace {
// ~/Downloads; where there is none, the desktop's own download folder
// (~/Téléchargements, ~/Descargas, a folder on another drive), if there is
// one; else ~/Downloads, for the start to say what is missing.
std::string download_folder() {
  const std::string downloads = platform::expand_home_relative("~/Downloads");
  if (platform::folder_inode(downloads) != 0) return downloads;
  const auto desktop = platform::desktop_download_folder();
  if (desktop && platform::folder_inode(*desktop) != 0) return *desktop;
  return downloads;
}
}  // namespace

void scanner() {
  const std::string downloads_path = download_folder();
  console_line("Tovrel starting watch on: " + downloads_path);
  find_quarantine();
  auto observer = platform::make_monitor();
  FileScanner event_handler(*observer);
  observer->schedule(event_handler, downloads_path, true);
  // Files moved into the quarantine folder are not new arrivals, wherever
  // Downloads leads.
  if (const auto inside = platform::path_below(downloads_path, QUARANTINE_DIR)) {
    observer->exclude(*inside);
    console_line("Tovrel does not watch " + QUARANTINE_DIR +
                 ", inside the watched folder: it keeps the held files.");
  }
  // Nor is what it writes of its own, its record among it.
  const auto state = platform::state_folder();
  if (const auto inside = state ? platform::path_below(downloads_path, *state) : std::nullopt) {
    observer->exclude(*inside);
  }
  // Before the monitor's threads start, so that they never take the interrupt.
  platform::InterruptWait interrupt;
  observer->start();
  while (!interrupt.wait(1)) {
  }
  observer->stop();
  observer->join();
  end_holds();
  end_records();
  end_alerts(kAlertsGrace);
}

}  // namespace tovrel
