// Linux backend: the kernel's side of the inotify watch.
//
// Two threads wait for the kernel's news. The one it wakes takes it in (the
// watch, under its lock), then hands the reports to the handler itself;
// while it is in the handler, news wakes the other, so reading never waits
// for the handler.

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "platform/beneath_posix.hpp"
#include "platform/fd.hpp"
#include "platform/thread_name.hpp"
#include "watch/inotify_watch.hpp"
#include "watch/monitor.hpp"

namespace tovrel::watch {
namespace {

// A backend is the system's side of the watch: it speaks the platform's terms.
using namespace platform;

// No per-write events: a download costs nothing while it is written.
// IN_ATTRIB tells when a folder that could not be read changes its mode.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// What wakes a watching thread.
constexpr std::uint32_t kNews = 0;
constexpr std::uint32_t kStop = 1;

// Whether folders can be watched by their descriptor (/proc is there).
bool watch_by_descriptor() {
  static const bool proc = ::access("/proc/self/fd", F_OK) == 0;
  return proc;
}

class Kernel final : public InotifySystem {
 public:
  int fd() const { return inotify_.get(); }

  Status open() override {
    inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_) return last_error();
    return {};
  }

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    const ssize_t length = ::read(inotify_.get(), buffer, size);
    if (length < 0) return last_error();
    return static_cast<std::size_t>(length);
  }

  Result<int> watch(const Folder& root, const std::string& relative,
                    const std::string& path) override {
    if (relative.empty()) return add_watch(root.handle(), path);
    const auto folder =
        open_beneath(static_cast<int>(root.handle()), relative, O_PATH | O_DIRECTORY);
    // A link, or a file, where the folder was: as good as gone.
    if (!folder) return Error{folder.error() == ELOOP ? ENOENT : folder.error(), {}};
    return add_watch(folder->get(), path);
  }

  Result<int> watch_path(const std::string& path, std::uint32_t mask) override {
    return watched(::inotify_add_watch(inotify_.get(), path.c_str(), mask | IN_MASK_ADD));
  }

  void unwatch(int watch) override { ::inotify_rm_watch(inotify_.get(), watch); }

  std::optional<std::uint64_t> inode(const Folder& root, const std::string& relative) override {
    struct stat info {};
    if (::fstatat(static_cast<int>(root.handle()), relative.c_str(), &info, AT_SYMLINK_NOFOLLOW) !=
        0) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.st_ino);
  }

  std::optional<std::uint64_t> folder_inode(const std::string& path) override {
    return platform::folder_inode(path);
  }

  Result<std::shared_ptr<const Folder>> open_folder(const std::string& path) override {
    return Folder::open(path);
  }

  Result<std::string> real_path(const std::string& path) override {
    return platform::real_path(path);
  }

  TreeIndex::Lister lister() override { return list_directory; }

 private:
  static Result<int> watched(int watch) {
    if (watch < 0) return last_error();
    return watch;
  }

  // Watches the folder held by `folder`: by its descriptor, so the watch is
  // on the very folder that was reached beneath the root.
  Result<int> add_watch(std::intptr_t folder, const std::string& path) {
    if (!watch_by_descriptor()) {
      return watched(
          ::inotify_add_watch(inotify_.get(), path.c_str(), kWatchMask | IN_DONT_FOLLOW));
    }
    const std::string self = "/proc/self/fd/" + std::to_string(folder);
    return watched(::inotify_add_watch(inotify_.get(), self.c_str(), kWatchMask));
  }

  UniqueFd inotify_;
};

class InotifyMonitor final : public Monitor {
 public:
  ~InotifyMonitor() override {
    stop();
    join();
  }

  void schedule(EventHandler& handler, const std::string& path) override {
    watch_.schedule(handler, path);
  }

  void exclude(const std::string& path) override { watch_.exclude(path); }

  std::shared_ptr<const Folder> root() const override { return watch_.root(); }

  void start() override {
    watch_.start();
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_) throw inotify_failure(watch_.engine().root_path(), errno);
    watch_.engine().start_reading(
        [this] {
          platform::name_this_thread("tovrel-watch");
          watch_and_deliver();
        },
        2);
  }

  void stop() override {
    watch_.engine().reports().stop();
    if (wake_) {
      std::uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
    }
  }

  void join() override { watch_.engine().join(); }

 private:
  // Each of the two threads: waits for the kernel's news (the kernel wakes
  // one of them for it), takes it in, and delivers what it brought unless
  // the other thread is delivering already. So the thread that read a file's
  // news hands it to the handler itself, with no hand-over between threads
  // on the way, and while one is in the handler the other still reads.
  void watch_and_deliver() {
    UniqueFd events(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event news{};
    news.events = EPOLLIN | EPOLLEXCLUSIVE;
    news.data.u32 = kNews;
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.u32 = kStop;
    if (!events || ::epoll_ctl(events.get(), EPOLL_CTL_ADD, kernel_.fd(), &news) != 0 ||
        ::epoll_ctl(events.get(), EPOLL_CTL_ADD, wake_.get(), &stop) != 0) {
      return watch_.stop_reading(errno);
    }
    for (;;) {
      epoll_event ready[2];
      const int got = ::epoll_wait(events.get(), ready, 2, watch_.poll_timeout());
      if (got < 0) {
        if (errno == EINTR) continue;
        return watch_.stop_reading(errno);
      }
      for (int i = 0; i < got; ++i) {
        if (ready[i].data.u32 == kStop) return;
      }
      if (!watch_.take_in()) return;
      watch_.deliver();
    }
  }

  Kernel kernel_;
  InotifyWatch watch_{kernel_};
  UniqueFd wake_;
};

}  // namespace

std::unique_ptr<Monitor> make_monitor() { return std::make_unique<InotifyMonitor>(); }

}  // namespace tovrel::watch
