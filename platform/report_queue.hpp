#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/monitor.hpp"

namespace tovrel::platform {

// The unbounded queue between a monitor's reading thread and its delivery
// thread: reading never waits for the handler, so a slow notifier never
// makes the system drop events. Reports still queued are mended as the tree
// changes, so the handler sees each entry once, where it now is.
class ReportQueue {
 public:
  void created(const std::string& path, bool is_dir);
  void moved(const std::string& from, const std::string& to, bool is_dir);
  void deleted(const std::string& path, bool is_dir);
  // The entry at `path` was reported under a name it has since left for one
  // already reported: the queued report of the old name goes.
  void forget(const std::string& path);
  // Every queued report goes (they lie where watching stopped).
  void drop_all();

  // Hands reports to `handler` one at a time, in order, until stop().
  void deliver(EventHandler& handler);
  // The same, on a thread of its own ("tovrel-deliver").
  std::thread start_delivery(EventHandler& handler);
  // Delivers what is queued, one report at a time and in order, unless
  // another thread is doing so already (it takes what comes meanwhile too);
  // returns once the queue is empty, or at stop(). For backends whose
  // reading threads deliver what they read themselves, so that nothing stands
  // between the kernel and the handler.
  void deliver_queued(EventHandler& handler);
  void stop();

 private:
  struct Report {
    enum class Kind { created, moved, deleted } kind;
    std::string path;
    std::string destination;
    bool is_dir = false;
  };

  void push(Report report);
  void forget_replaced(const std::string& path);
  static void hand(EventHandler& handler, const Report& report);

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Report> queue_;
  bool stopping_ = false;
  bool delivering_ = false;  // a thread is in deliver_queued()
};

}  // namespace tovrel::platform
