// For systems with no native backend: the tree is read again on a short
// interval, and the tree index says what is new (a rename shows as an entry
// gone and one come with the same inode in one pass).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "platform/console.hpp"
#include "platform/monitor.hpp"
#include "platform/monitor_messages.hpp"
#include "platform/report_queue.hpp"
#include "platform/reread_observer.hpp"
#include "platform/thread_name.hpp"
#include "platform/tree_index.hpp"

namespace tovrel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A pass costs about 1.2 ms per 1,000 entries (bench/poll_pass): a Downloads
// folder of a few thousand entries is read four times a second for about 1%
// of a core; a larger tree or a slower disk stretches the interval so that
// reading never takes more than a fiftieth of the time.
constexpr auto kInterval = std::chrono::milliseconds(250);
constexpr int kCostShare = 50;

class PollMonitor final : public Monitor, private RereadObserver {
 public:
  PollMonitor() : RereadObserver(reports_) {}
  ~PollMonitor() override {
    stop();
    join();
  }

  void schedule(EventHandler& handler, const std::string& path, bool recursive) override {
    (void)recursive;  // the only mode there is
    handler_ = &handler;
    index_ = std::make_unique<TreeIndex>(path, static_cast<TreeObserver&>(*this));
  }

  void start() override {
    if (handler_ == nullptr) throw MonitorError("Tovrel has no folder to watch.");
    TreeNode& root = index_->root();
    starting_ = true;
    index_->scan(root, TreeIndex::Scan::quiet);
    starting_ = false;
    if (startup_error_ != 0) throw MonitorError(startup_failure(root.name, startup_error_));
    root.inode = folder_inode(root.name);
    reader_ = std::thread([this] {
      name_this_thread("tovrel-reader");
      read_loop();
    });
    deliverer_ = reports_.start_delivery(*handler_);
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    reports_.stop();
  }

  void join() override {
    if (reader_.joinable()) reader_.join();
    if (deliverer_.joinable()) deliverer_.join();
  }

 private:
  void unreadable(TreeNode& dir, const std::string& path, int error) override {
    if (starting_ && dir.parent == nullptr) {
      startup_error_ = error;
      return;
    }
    if (dir.parent == nullptr) {
      if (!root_lost_) lose_root();
      return;
    }
    // Gone since its parent was listed: the next pass drops it. Anything
    // else is said once, not on every pass.
    if (error == ENOENT || error == ENOTDIR) return;
    if (said_unreadable_.insert(path).second)
      write_line(Console::out, unreadable_folder(path, error));
  }

  void read_loop() {
    std::unique_lock lock(mutex_);
    auto interval = Clock::duration(kInterval);
    for (;;) {
      if (wake_.wait_for(lock, interval, [this] { return stopping_; })) return;
      lock.unlock();
      const auto began = Clock::now();
      pass();
      interval = std::max<Clock::duration>(kInterval, (Clock::now() - began) * kCostShare);
      lock.lock();
    }
  }

  void pass() {
    TreeNode& root = index_->root();
    if (!root_lost_) {
      const std::uint64_t inode = folder_inode(root.name);
      // Removed or renamed, or another folder under its name since the last pass.
      if (inode == 0 || inode != root.inode) lose_root();
    }
    if (root_lost_) {
      look_for_root();
      return;
    }
    index_->scan(root, TreeIndex::Scan::report_new, TreeIndex::Reread::subtree);
    settle();
  }

  void lose_root() {
    root_lost_ = true;
    write_line(Console::out, root_lost(index_->root().name));
  }

  void look_for_root() {
    TreeNode& root = index_->root();
    const std::uint64_t inode = folder_inode(root.name);
    if (inode == 0) return;
    root_lost_ = false;
    // The same folder renamed back keeps what it held; another one brought
    // everything in it.
    if (inode != root.inode) root.children.clear();
    root.inode = inode;
    write_line(Console::out, root_back(root.name));
    index_->scan(root, TreeIndex::Scan::report_new, TreeIndex::Reread::subtree);
    settle();
  }

  EventHandler* handler_ = nullptr;
  std::unique_ptr<TreeIndex> index_;
  bool starting_ = false;
  int startup_error_ = 0;
  bool root_lost_ = false;
  std::unordered_set<std::string> said_unreadable_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  ReportQueue reports_;
  std::thread reader_;
  std::thread deliverer_;
};

}  // namespace

std::unique_ptr<Monitor> make_monitor() { return std::make_unique<PollMonitor>(); }

}  // namespace tovrel::platform
