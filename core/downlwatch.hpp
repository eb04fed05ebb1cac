#pragma once

#include <functional>
#include <string>
#include <utility>

#include "core/console.hpp"
#include "core/filescanner.hpp"
#include "core/guard.hpp"
#include "watch/monitor.hpp"

namespace tovrel {

// Hands each new file to the screening. A rename inside the tree counts as
// an arrival when the new name is suspicious, or when the file, once whole,
// shows a program: browsers write a download under a temporary name and
// rename it into place at the end.
class FileScanner : public watch::EventHandler {
 public:
  // What is reported lies beneath the folder `observer` holds, and is
  // reached through it; the watch's own state is said on `console`, the
  // quarantine folder `quarantine_dir` named where it is in the way.
  FileScanner(Screening& screening, Console& console, const watch::Monitor& observer,
              std::string quarantine_dir)
      : screening_(screening),
        console_(console),
        observer_(observer),
        quarantine_dir_(std::move(quarantine_dir)) {}
  void on_created(const std::string& path, bool is_directory) override;
  void on_moved(const std::string& source, const std::string& destination,
                bool is_directory) override;
  // Says it on the console.
  void on_watch_state(watch::WatchState state, const std::string& path, int error) override;

 private:
  // The place of a reported path, beneath the folder the watch holds.
  platform::Place place_of(const std::string& path) const;

  Screening& screening_;
  Console& console_;
  const watch::Monitor& observer_;
  std::string quarantine_dir_;
};

// Watches the guard's Downloads folder until the user interrupts the program, handing each
// new file to the guard's screening. Throws std::runtime_error, saying what
// to do, when the watch cannot be set up. `each_second`, when given, is
// called on each of the main thread's wakes, once a second; the watch ends
// when it answers false.
void scanner(Guard& guard, const std::function<bool()>& each_second = {});

}  // namespace tovrel
