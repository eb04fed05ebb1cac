// macOS backend: FSEvents names the folders in which something changed, and
// the shared tree index, read again there, says what (the same reading and
// pairing of renames by inode as the polling monitor, tested on Linux).
//
// The stream's callbacks run on one serial dispatch queue, which is also
// where the start-up reading runs, so the index is never touched by two
// threads; reports go to the delivery thread through the report queue.

#include <CoreServices/CoreServices.h>
#include <dispatch/dispatch.h>

#include <thread>
#include <unordered_set>

#include "platform/console.hpp"
#include "platform/monitor.hpp"
#include "platform/monitor_messages.hpp"
#include "platform/report_queue.hpp"
#include "platform/reread_observer.hpp"
#include "platform/tree_index.hpp"

namespace tovrel::platform {
namespace {

// How long FSEvents gathers events before calling back, in seconds: short,
// since a download is held as soon as it has its name.
constexpr CFTimeInterval kLatency = 0.05;

// Folders whose own events may have been lost: read their whole subtree.
constexpr FSEventStreamEventFlags kReadSubtree = kFSEventStreamEventFlagMustScanSubDirs |
                                                 kFSEventStreamEventFlagUserDropped |
                                                 kFSEventStreamEventFlagKernelDropped;

class FSEventsMonitor final : public Monitor, private RereadObserver {
 public:
  FSEventsMonitor() : RereadObserver(reports_) {}
  ~FSEventsMonitor() override {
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
    const std::string root = index_->root().name;
    queue_ = ::dispatch_queue_create("tovrel-reader", DISPATCH_QUEUE_SERIAL);
    // The stream starts before the reading, so that nothing made during the
    // reading falls between the two; its callbacks wait on the queue until
    // the reading is done.
    CFStringRef path = ::CFStringCreateWithFileSystemRepresentation(nullptr, root.c_str());
    CFArrayRef paths =
        ::CFArrayCreate(nullptr, reinterpret_cast<const void**>(&path), 1, &kCFTypeArrayCallBacks);
    FSEventStreamContext context{0, this, nullptr, nullptr, nullptr};
    stream_ = ::FSEventStreamCreate(
        nullptr, &FSEventsMonitor::changed, &context, paths, kFSEventStreamEventIdSinceNow,
        kLatency, kFSEventStreamCreateFlagNoDefer | kFSEventStreamCreateFlagWatchRoot);
    ::CFRelease(paths);
    ::CFRelease(path);
    if (stream_ == nullptr) throw MonitorError(startup_failure(root, EINVAL));
    ::FSEventStreamSetDispatchQueue(stream_, queue_);
    if (!::FSEventStreamStart(stream_)) throw MonitorError(startup_failure(root, EIO));
    ::dispatch_sync_f(queue_, this,
                      [](void* self) { static_cast<FSEventsMonitor*>(self)->first_reading(); });
    if (startup_error_ != 0) throw MonitorError(startup_failure(root, startup_error_));
    deliverer_ = reports_.start_delivery(*handler_);
  }

  void stop() override {
    if (stream_ != nullptr) {
      // Once stopped and invalidated, no callback runs any more.
      ::FSEventStreamStop(stream_);
      ::FSEventStreamInvalidate(stream_);
      ::FSEventStreamRelease(stream_);
      stream_ = nullptr;
    }
    reports_.stop();
  }

  void join() override {
    if (deliverer_.joinable()) deliverer_.join();
    if (queue_ != nullptr) {
      ::dispatch_release(queue_);
      queue_ = nullptr;
    }
  }

 private:
  void first_reading() {
    TreeNode& root = index_->root();
    starting_ = true;
    index_->scan(root, TreeIndex::Scan::quiet);
    starting_ = false;
    root.inode = folder_inode(root.name);
  }

  static void changed(ConstFSEventStreamRef stream, void* self, size_t count, void* paths,
                      const FSEventStreamEventFlags flags[], const FSEventStreamEventId ids[]) {
    (void)stream;
    (void)ids;
    static_cast<FSEventsMonitor*>(self)->read_again(count, static_cast<char**>(paths), flags);
  }

  void read_again(size_t count, char** paths, const FSEventStreamEventFlags flags[]) {
    for (size_t i = 0; i < count; ++i) {
      if ((flags[i] & kFSEventStreamEventFlagRootChanged) != 0 || root_lost_) {
        check_root();
        continue;
      }
      std::string path = paths[i];
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      const bool whole = (flags[i] & kReadSubtree) != 0;
      index_->scan(index_->nearest(path), TreeIndex::Scan::report_new,
                   whole ? TreeIndex::Reread::subtree : TreeIndex::Reread::folder);
    }
    settle();
  }

  // The root's own path changed: gone, or back (the same folder keeps what
  // it held; another one brought everything in it).
  void check_root() {
    TreeNode& root = index_->root();
    const std::uint64_t inode = folder_inode(root.name);
    if (inode == 0) {
      if (!root_lost_) {
        root_lost_ = true;
        write_line(Console::out, root_lost(root.name));
      }
      return;
    }
    if (!root_lost_ && inode == root.inode) return;
    root_lost_ = false;
    if (inode != root.inode) root.children.clear();
    root.inode = inode;
    write_line(Console::out, root_back(root.name));
    index_->scan(root, TreeIndex::Scan::report_new, TreeIndex::Reread::subtree);
  }

  void unreadable(TreeNode& dir, const std::string& path, int error) override {
    if (starting_ && dir.parent == nullptr) {
      startup_error_ = error;
      return;
    }
    if (dir.parent == nullptr || error == ENOENT || error == ENOTDIR) return;  // its events say
    if (said_unreadable_.insert(path).second) {
      write_line(Console::out, unreadable_folder(path, error));
    }
  }

  EventHandler* handler_ = nullptr;
  std::unique_ptr<TreeIndex> index_;
  bool starting_ = false;
  int startup_error_ = 0;
  bool root_lost_ = false;
  std::unordered_set<std::string> said_unreadable_;
  dispatch_queue_t queue_ = nullptr;
  FSEventStreamRef stream_ = nullptr;
  ReportQueue reports_;
  std::thread deliverer_;
};

}  // namespace

std::unique_ptr<Monitor> make_monitor() { return std::make_unique<FSEventsMonitor>(); }

}  // namespace tovrel::platform
