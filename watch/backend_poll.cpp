// For systems with no native backend: the tree is read again on a short
// interval, and the tree index says what is new (a rename shows as an entry
// gone and one come with the same inode in one pass).

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "platform/thread_name.hpp"
#include "platform/thread_safety.hpp"
#include "watch/monitor.hpp"
#include "watch/reread_monitor.hpp"
#include "watch/tree_index.hpp"

namespace tovrel::watch {
namespace {

// A backend is the system's side of the watch: it speaks the platform's terms.
using namespace platform;

using Clock = std::chrono::steady_clock;

// A pass costs about 1.2 ms per 1,000 entries (bench/poll_pass): a Downloads
// folder of a few thousand entries is read four times a second for about 1%
// of a core; a larger tree or a slower disk stretches the interval so that
// reading never takes more than a fiftieth of the time.
constexpr auto kInterval = std::chrono::milliseconds(250);
constexpr int kCostShare = 50;

class PollMonitor final : public RereadMonitor {
 public:
  ~PollMonitor() override {
    stop();
    join();
  }

  void start() override {
    first_reading();
    start_threads(handler(), [this] {
      platform::name_this_thread("tovrel-reader");
      read_loop();
    });
  }

  void stop() override {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    reports().stop();
  }

 private:
  void read_loop() TOVREL_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    auto interval = Clock::duration(kInterval);
    for (;;) {
      const auto until = Clock::now() + interval;
      while (!stopping_ && lock.wait_until(wake_, until) != std::cv_status::timeout) {
      }
      if (stopping_) return;
      lock.unlock();
      const auto began = Clock::now();
      read_whole();
      interval = std::max<Clock::duration>(kInterval, (Clock::now() - began) * kCostShare);
      lock.lock();
    }
  }

  // Between stop() and the reading thread's wait.
  Mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ TOVREL_GUARDED_BY(mutex_) = false;
};

}  // namespace

std::unique_ptr<Monitor> make_monitor() { return std::make_unique<PollMonitor>(); }

}  // namespace tovrel::watch
