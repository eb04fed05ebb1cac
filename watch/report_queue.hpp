#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/thread_safety.hpp"
#include "watch/monitor.hpp"

namespace tovrel::watch {

// The unbounded queue between a monitor's reading thread and its delivery
// thread: reading never waits for the handler, so a slow notifier never
// makes the system drop events. Reports still queued are mended as the tree
// changes, so the handler sees each entry once, where it now is.
//
// A reading thread queues and mends reports; the delivering thread (its
// own, or a reading thread in deliver_queued()) hands them out; stop() may
// come from any thread.
class ReportQueue {
 public:
  // Where a report stands in the queue, for anchor().
  using Position = std::uint64_t;

  // The position of the report queued.
  Position created(const std::string& path, bool is_dir);
  void moved(const std::string& from, const std::string& to, bool is_dir);
  // The entry a listing reported created at `to` had come there from `from`
  // a moment before (the listing fell between the move and the news of it):
  // its report becomes the move, and the listing's reports of what it held
  // already (`held`, paths below `to`) go; what is new in it keeps its
  // report. With no such report queued, the report of the old name goes.
  void listed_before_moved(const std::string& from, const std::string& to, bool is_dir,
                           const std::unordered_set<std::string>& held);
  // `left`, when given: the last report queued before the entry went (it is
  // known gone only later); reports queued after that are of another entry,
  // they stay, and this one goes before them.
  void deleted(const std::string& path, bool is_dir, std::optional<Position> left = std::nullopt);
  // The entry at `path` was reported under a name it has since left for one
  // already reported: the queued report of the old name goes.
  void forget(const std::string& path);
  // Every queued report goes (they lie where watching stopped).
  void drop_all();
  // Reports queued from now on are not handed out until release(): what is
  // read in one go is handed out once it is put in order.
  void hold();
  void release();
  // Reports queued until anchor(nullopt) go right after the report at
  // `position`, before any queued later: what a folder held when it was made
  // comes before what was made after it.
  void anchor(std::optional<Position> position);
  // The position of the report queued last.
  Position last_position();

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
    Position position = 0;
  };
  // Where the entry a report speaks of is now.
  template <typename R>
  static auto& where(R& report) {
    return report.kind == Report::Kind::moved ? report.destination : report.path;
  }

  Position push(Report report) TOVREL_EXCLUDES(mutex_);
  Position put(Report report) TOVREL_REQUIRES(mutex_);
  void settle_anchored() TOVREL_REQUIRES(mutex_);
  template <typename Reports>
  void insert_after(Position position, Reports first, Reports last) TOVREL_REQUIRES(mutex_);
  template <typename Reports>
  static bool forget_newest(Reports& reports, const std::string& path);
  bool deliverable() const TOVREL_REQUIRES(mutex_);
  void forget_replaced(const std::string& path) TOVREL_REQUIRES(mutex_);
  bool mend_moved(const std::string& from, const std::string& to, bool is_dir)
      TOVREL_REQUIRES(mutex_);
  std::deque<Report>::reverse_iterator newest_at(const std::string& path) TOVREL_REQUIRES(mutex_);
  static void hand(EventHandler& handler, const Report& report);

  // The reading threads queue, and the delivering thread takes, under it.
  platform::Mutex mutex_;
  std::condition_variable ready_;
  std::deque<Report> queue_ TOVREL_GUARDED_BY(mutex_);
  bool stopping_ TOVREL_GUARDED_BY(mutex_) = false;
  bool delivering_ TOVREL_GUARDED_BY(mutex_) = false;  // a thread is in deliver_queued()
  Position next_position_ TOVREL_GUARDED_BY(mutex_) = 1;
  std::optional<Position> held_from_ TOVREL_GUARDED_BY(mutex_);
  std::optional<Position> anchor_ TOVREL_GUARDED_BY(mutex_);
  // Put while anchored, not in the queue yet.
  std::vector<Report> anchored_ TOVREL_GUARDED_BY(mutex_);
};

}  // namespace tovrel::watch
