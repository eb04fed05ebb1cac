#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/beneath.hpp"

namespace tovrel::watch {

// A held folder, and a place beneath one, as the system gives them.
using platform::Folder;
using platform::Place;

// What a monitor says of its own watch. It only reports the state; the
// handler words it, in the same words whatever the system.
enum class WatchState {
  cannot_watch,    // `path` cannot be watched: `error`, the system's error number
  cannot_read,     // a folder below the root cannot be listed: `error`
  watch_limit,     // the system's limit on watches is reached at `path`
  instance_limit,  // the system's limit on watchers is reached (at start only)
  lost,            // the folder is no longer at the root's path
  back,            // a folder is at the root's path again, and watched
  stopped,         // reading the system's news failed: `error`; nothing more is seen
  left_out,        // `path`, a folder excluded, lies below the root and is not watched
  kept_folder,     // the root's path leads to an excluded folder, or into one: not watched
};

// What the monitor tells its handler. Every entry that appears below the
// watched root is reported once through on_created; a rename inside the tree
// comes as one on_moved. Calls arrive on the monitor's delivery thread, one
// at a time and in order; a handler must not throw.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void on_created(const std::string& path, bool is_directory) {
    (void)path;
    (void)is_directory;
  }
  virtual void on_moved(const std::string& source, const std::string& destination,
                        bool is_directory) {
    (void)source;
    (void)destination;
    (void)is_directory;
  }
  virtual void on_deleted(const std::string& path, bool is_directory) {
    (void)path;
    (void)is_directory;
  }
  // May come from a reading thread, at any time, alongside the calls above.
  virtual void on_watch_state(WatchState state, const std::string& path, int error) {
    (void)state;
    (void)path;
    (void)error;
  }
};

// The watch could not be set up, in the state given (cannot_watch,
// watch_limit, instance_limit or kept_folder); what() is for a log, not for
// the user.
class MonitorError : public std::runtime_error {
 public:
  MonitorError(WatchState state, std::string path, int error);
  WatchState state() const { return state_; }
  const std::string& path() const { return path_; }
  int error() const { return error_; }

 private:
  WatchState state_;
  std::string path_;
  int error_;
};

// Throws unless a handler and a root were given; every start() begins so.
void require_scheduled(const EventHandler* handler);

class Monitor {
 public:
  virtual ~Monitor() = default;
  // One root per monitor, watched with every folder below it.
  virtual void schedule(EventHandler& handler, const std::string& path) = 0;
  // A folder, by its path, that is never watched, listed or reported, found
  // anew below the root each time the root is held (at start, and when it
  // comes back): said as left_out when it is there. A root that leads to
  // it, or into it, is not watched (kept_folder). Before start().
  virtual void exclude(const std::string& path) = 0;
  // The root as held now: found once at start() (a link to it followed
  // then), and found again when it comes back after it was lost; nullptr
  // before, and while it is lost. What is reported lies beneath it.
  virtual std::shared_ptr<const Folder> root() const = 0;
  // Sets up the watch on the caller's thread (throws MonitorError), then
  // starts the threads. Entries present when start() returns are never reported.
  virtual void start() = 0;
  // Wakes the threads at once; the report in hand is finished, the rest dropped.
  virtual void stop() = 0;
  virtual void join() = 0;
};

std::unique_ptr<Monitor> make_monitor();

}  // namespace tovrel::watch
