#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/beneath.hpp"

namespace tovrel::platform {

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
};

// The watch could not be set up; what() says what is wrong and what to do.
class MonitorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Monitor {
 public:
  virtual ~Monitor() = default;
  // One root per monitor; recursive is the only mode the program uses.
  virtual void schedule(EventHandler& handler, const std::string& path, bool recursive) = 0;
  // A folder below the root, by its path below it, that is never watched,
  // listed or reported. Before start().
  virtual void exclude(const std::string& relative) = 0;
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

}  // namespace tovrel::platform
