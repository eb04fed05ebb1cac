#include "core/downlwatch.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "core/filescanner.hpp"
#include "core/logger.hpp"
#include "core/text.hpp"
#include "platform/interrupt.hpp"

namespace tovrel {

platform::Place FileScanner::place_of(const std::string& path) const {
  const auto root = observer_.root();
  // Downloads lost a moment ago: what was reported is not where it was.
  const auto file = root ? platform::place_below(root, path) : std::nullopt;
  return file.value_or(platform::Place{});
}

void FileScanner::on_created(const std::string& path, bool is_directory) {
  if (is_directory) return;
  screening_.filescan(path, place_of(path));
}

void FileScanner::on_moved(const std::string& source, const std::string& destination,
                           bool is_directory) {
  if (is_directory) return screening_.folder_renamed(destination, place_of(destination));
  screening_.renamed(destination, place_of(destination), source);
}

namespace {

std::string watch_limit_advice() {
  return "the inotify watch limit is reached. Raise fs.inotify.max_user_watches "
         "(for example: sudo sysctl fs.inotify.max_user_watches=524288)";
}

std::string instance_limit_advice() {
  return "the inotify instance limit is reached. Raise fs.inotify.max_user_instances "
         "(for example: sudo sysctl fs.inotify.max_user_instances=1024), or close other "
         "watchers";
}

std::string kept_folder_reason(const std::string& quarantine_dir) {
  return "it leads to a folder where Tovrel keeps its own files (" + shown(quarantine_dir) +
         ", or its record), or into one";
}

// Why the watch on `path` cannot start, and what to do.
std::string startup_failure(const watch::MonitorError& failure, const std::string& quarantine_dir) {
  const std::string path = shown(failure.path());
  const std::string what = "Tovrel cannot watch " + path + ": ";
  if (failure.state() == watch::WatchState::watch_limit) {
    return what + watch_limit_advice() + ", and start tovrel again.";
  }
  if (failure.state() == watch::WatchState::instance_limit) {
    return what + instance_limit_advice() + ", and start tovrel again.";
  }
  if (failure.state() == watch::WatchState::kept_folder) {
    return what + kept_folder_reason(quarantine_dir) +
           ". Make it a folder of its own and start tovrel again.";
  }
  switch (failure.error()) {
    case ENOENT:
      return what + "the folder does not exist. Create it (mkdir -p '" + path +
             "') and start tovrel again.";
    case ENOTDIR:
      return what + "it is not a folder. Move it aside, create the folder and start tovrel again.";
    case EACCES:
    case EPERM:
      return what + "permission denied. Give your user read access to it (chmod u+rx '" + path +
             "') and start tovrel again.";
    default:
      return what + std::strerror(failure.error()) + ".";
  }
}

// What the watch's state means to the user, once it is running.
std::string watch_state_line(watch::WatchState state, const std::string& where, int error,
                             const std::string& quarantine_dir) {
  using watch::WatchState;
  const std::string path = shown(where);
  switch (state) {
    case WatchState::cannot_watch:
      return "Tovrel cannot watch " + path + ": " + std::strerror(error) +
             ". What is in it is screened once it may be read.";
    case WatchState::cannot_read:
      return "Tovrel cannot read " + path + ": " + std::strerror(error) +
             ". Files created in it are not screened.";
    case WatchState::watch_limit:
      return "Tovrel cannot watch " + path + ": " + watch_limit_advice() +
             ". Until then, folders it cannot watch are checked every second or so.";
    case WatchState::instance_limit:
      return "Tovrel cannot watch " + path + ": " + instance_limit_advice() + ".";
    case WatchState::lost:
      return "Tovrel lost " + path +
             ": the folder was removed or renamed. Watching resumes when a folder of that name "
             "is back.";
    case WatchState::back: {
      // A link now, perhaps: where it leads is where files are screened.
      const auto real = platform::real_path(where);
      return "Tovrel is watching " + path + " again." +
             (real && *real != where ? " It leads to " + shown(*real) + "." : "");
    }
    case WatchState::left_out:
      // Only the quarantine folder is worth a word: the user may look there.
      if (where != quarantine_dir) return {};
      return "Tovrel does not watch " + path +
             ", inside the watched folder: it keeps the held files.";
    case WatchState::kept_folder:
      return "Tovrel does not watch " + path + ": " + kept_folder_reason(quarantine_dir) +
             ". Watching resumes when a folder of its own has that name.";
    case WatchState::stopped:
      break;
  }
  return std::string("Tovrel stopped watching: ") + std::strerror(error) + ".";
}

}  // namespace

void FileScanner::on_watch_state(watch::WatchState state, const std::string& path, int error) {
  const std::string line = watch_state_line(state, path, error, quarantine_dir_);
  if (!line.empty()) console_.line(line);
}

void scanner(Guard& guard, const std::function<bool()>& each_second) {
  const Paths& paths = guard.paths();
  const std::string downloads_path = paths.downloads;
  guard.console().line("Tovrel starting watch on: " + shown(downloads_path));
  (void)guard.screening().quarantine_folder();  // a link to it followed now, not later
  // Which malware scanner is in use, before any file is asked about.
  guard.second_opinion().begin();
  auto observer = watch::make_monitor();
  FileScanner event_handler(guard.screening(), guard.console(), *observer, paths.quarantine);
  observer->schedule(event_handler, downloads_path);
  // Files moved into the quarantine folder are not new arrivals, wherever
  // Downloads leads, now or when it comes back; nor is what the program
  // writes of its own, its record among it.
  observer->exclude(paths.quarantine);
  if (paths.state) observer->exclude(*paths.state);
  // Before the monitor's threads start, so that they never take the interrupt.
  platform::InterruptWait interrupt;
  try {
    observer->start();
  } catch (const watch::MonitorError& failure) {
    throw std::runtime_error(startup_failure(failure, paths.quarantine));
  }
  while (!interrupt.wait(1)) {
    guard.alerts().tick();  // a burst's summary, once it is due
    if (each_second && !each_second()) break;
  }
  observer->stop();
  observer->join();
}

}  // namespace tovrel
