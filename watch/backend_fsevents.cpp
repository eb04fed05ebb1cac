// macOS backend: FSEvents names the folders in which something changed, and
// the shared tree index, read again there, says what (the same reading and
// pairing of renames by inode as the polling monitor, tested on Linux).
//
// The stream's callbacks run on one serial dispatch queue, which is also
// where the start-up reading runs, so the index is never touched by two
// threads; reports go to the delivery thread through the report queue.

#include <CoreServices/CoreServices.h>
#include <dispatch/dispatch.h>

#include <optional>

#include "watch/reread_monitor.hpp"
#include "watch/tree_index.hpp"

namespace tovrel::watch {
namespace {

// A backend is the system's side of the watch: it speaks the platform's terms.
using namespace platform;

// How long FSEvents gathers events before calling back, in seconds: short,
// since a download is held as soon as it has its name.
constexpr CFTimeInterval kLatency = 0.05;

// Folders whose own events may have been lost: read their whole subtree.
constexpr FSEventStreamEventFlags kReadSubtree = kFSEventStreamEventFlagMustScanSubDirs |
                                                 kFSEventStreamEventFlagUserDropped |
                                                 kFSEventStreamEventFlagKernelDropped;

class FSEventsMonitor final : public RereadMonitor {
 public:
  ~FSEventsMonitor() override {
    stop();
    join();
  }

  void start() override {
    const std::string root = root_path();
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
    if (stream_ == nullptr) throw MonitorError(WatchState::cannot_watch, root, EINVAL);
    ::FSEventStreamSetDispatchQueue(stream_, queue_);
    if (!::FSEventStreamStart(stream_)) throw MonitorError(WatchState::cannot_watch, root, EIO);
    // The first reading runs where the callbacks run; its failure is carried
    // out, not thrown through the dispatch queue.
    struct Reading {
      FSEventsMonitor* self;
      std::optional<MonitorError> failure;
    } reading{this, std::nullopt};
    ::dispatch_sync_f(queue_, &reading, [](void* context) {
      auto* reading = static_cast<Reading*>(context);
      try {
        reading->self->first_reading();
      } catch (const MonitorError& e) {
        reading->failure = e;
      }
    });
    if (reading.failure) throw *reading.failure;
    start_threads(handler());
  }

  void stop() override {
    if (stream_ != nullptr) {
      // Once stopped and invalidated, no callback runs any more.
      ::FSEventStreamStop(stream_);
      ::FSEventStreamInvalidate(stream_);
      ::FSEventStreamRelease(stream_);
      stream_ = nullptr;
    }
    reports().stop();
  }

  void join() override {
    RereadMonitor::join();
    if (queue_ != nullptr) {
      ::dispatch_release(queue_);
      queue_ = nullptr;
    }
  }

 private:
  static void changed(ConstFSEventStreamRef stream, void* self, size_t count, void* paths,
                      const FSEventStreamEventFlags flags[], const FSEventStreamEventId ids[]) {
    (void)stream;
    (void)ids;
    static_cast<FSEventsMonitor*>(self)->read_again(count, static_cast<char**>(paths), flags);
  }

  void read_again(size_t count, char** paths, const FSEventStreamEventFlags flags[]) {
    // Gone, or back and read whole (RootChanged says either).
    if (!root_unchanged()) return;
    for (size_t i = 0; i < count; ++i) {
      if ((flags[i] & kFSEventStreamEventFlagRootChanged) != 0) continue;
      std::string path = paths[i];
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      const bool whole = (flags[i] & kReadSubtree) != 0;
      index().scan(index().nearest(path), TreeIndex::Scan::report_new,
                   whole ? TreeIndex::Reread::subtree : TreeIndex::Reread::folder);
    }
    settle();
  }

  dispatch_queue_t queue_ = nullptr;
  FSEventStreamRef stream_ = nullptr;
};

}  // namespace

std::unique_ptr<Monitor> make_monitor() { return std::make_unique<FSEventsMonitor>(); }

}  // namespace tovrel::watch
