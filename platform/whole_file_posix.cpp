// The wait for whole files on POSIX systems: one thread looks at each file
// when news of its writers comes, and keeps the files still being written
// waiting without holding up the files after them. A waiting file is known
// by its path beneath the held folder and by its id, and watched by its
// inode (WriterWatch, in writers_<system>.cpp): it costs no descriptor while
// it waits.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <list>
#include <optional>
#include <thread>

#include "platform/beneath_posix.hpp"
#include "platform/fd.hpp"
#include "platform/interrupt.hpp"
#include "platform/move_posix.hpp"
#include "platform/thread_name.hpp"
#include "platform/thread_safety.hpp"
#include "platform/whole_file.hpp"
#include "platform/whole_file_posix.hpp"
#include "platform/whole_file_task.hpp"
#include "platform/writers_posix.hpp"

namespace tovrel::platform {

namespace {

using Task = WholeFileWaiter::Task;
using Clock = Task::Clock;
using Next = Task::Next;

// Where nothing says whether a file is still written, it is taken as written
// once it has not changed for this long after a writer closed it...
constexpr auto kQuiet = std::chrono::seconds(1);
// ... or, with no close seen (one before it was watched, or a writer that
// never closes), for this long: a download stalls for seconds, rarely for
// half a minute.
constexpr auto kLongQuiet = std::chrono::seconds(30);
// How often a file is looked at when no news will come of it.
constexpr auto kLookAgain = std::chrono::seconds(1);
// How soon a look that found no descriptor is made again, at first and at most.
constexpr auto kNoDescriptors = std::chrono::milliseconds(250);
constexpr auto kMostStarved = std::chrono::seconds(8);
// How often the waiter looks for work while it has no pipe to be woken by.
constexpr int kNoWake = 250;

// How long ago the file last changed, by the system's clock.
std::chrono::nanoseconds quiet_for(const struct stat& info) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec changed = changed_at(info);
  return std::chrono::seconds(now.tv_sec - changed.tv_sec) +
         std::chrono::nanoseconds(now.tv_nsec - changed.tv_nsec);
}

// A task, and what the waiter knows of its file so far.
struct Waiting {
  std::unique_ptr<Task> task;
  // What the entry is, from the first look on.
  bool known = false;
  dev_t device = 0;
  ino_t id = 0;
  int key = -1;  // its WriterWatch key; -1 while not watched
  bool watched = false;
  bool close_news = false;         // a writer closed it since the last look
  std::optional<timespec> closed;  // its change time when a writer last closed it
  Clock::time_point due;           // max: looked at again on news only
  Clock::duration starved{};       // how long it last waited for a descriptor
};

}  // namespace

FoundFile find(const Place& place) {
  FoundFile found;
  // The folder it was reported below is no longer Downloads (renamed away,
  // removed): what it holds is not to be touched.
  if (!place.root->still_at_its_path()) {
    found.error = ENOENT;
    return found;
  }
  auto parent = open_parent_beneath(place);
  if (!parent) {
    found.error = vanished_or(parent.error());
    return found;
  }
  found.folder = std::move(parent->folder);
  found.entry = std::move(parent->name);
  if (::fstatat(found.folder.get(), found.entry.c_str(), &found.info, AT_SYMLINK_NOFOLLOW) != 0) {
    found.error = errno;
  }
  return found;
}

// A read lease keeps writers out, never readers, and the folder held is
// held by a descriptor alone: nothing is in anybody's way.
void let_others_in(FoundFile& file) { (void)file; }

bool being_written(const Place& file) {
  const auto opened = open_beneath(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat info {};
  if (!opened || ::fstat(opened->get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  switch (writers_of(opened->get())) {
    case Writers::gone:
      return false;
    case Writers::writing:
      return true;
    case Writers::unknown:
      break;
  }
  return quiet_for(info) < kQuiet;
}

struct WholeFileWaiter::State {
  explicit State(const char* role) : role(role) {
    MutexLock lock(mutex);
    make_wake();
  }

  const char* const role;  // its thread's name
  std::atomic<bool> stop{false};

  Mutex mutex;
  std::deque<std::unique_ptr<Task>> added TOVREL_GUARDED_BY(mutex);
  bool stopping TOVREL_GUARDED_BY(mutex) = false;
  UniqueFd wake_read TOVREL_GUARDED_BY(mutex);
  UniqueFd wake_write TOVREL_GUARDED_BY(mutex);
  std::thread thread TOVREL_GUARDED_BY(mutex);

  // The waiter's thread alone (and stop(), once it has ended):
  WriterWatch writers;
  std::list<Waiting> waiting;

  using At = std::list<Waiting>::iterator;

  // The pipe that wakes the waiter's thread; made again if it could not be
  // (no descriptor free): the thread then looks now and then meanwhile.
  void make_wake() TOVREL_REQUIRES(mutex) {
    int wake[2];
    if (wake_write || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    wake_read.reset(wake[0]);
    wake_write.reset(wake[1]);
  }

  void wake() TOVREL_REQUIRES(mutex) { (void)!::write(wake_write.get(), "", 1); }

  // Any thread.
  void add(std::unique_ptr<Task> task) TOVREL_EXCLUDES(mutex) {
    task->stop_ = &stop;
    MutexLock lock(mutex);
    added.push_back(std::move(task));
    make_wake();
    if (!thread.joinable()) thread = start_quiet_thread([this] { run(); });
    wake();
  }

  // Any thread but the waiter's.
  void end() TOVREL_EXCLUDES(mutex) {
    std::thread running;
    {
      MutexLock lock(mutex);
      stopping = true;
      stop = true;
      wake();
      running = std::move(thread);
    }
    if (running.joinable()) running.join();
    for (Waiting& file : waiting) {
      if (file.watched && file.key >= 0) writers.remove(file.key);
    }
    waiting.clear();
    MutexLock lock(mutex);
    added.clear();
    stopping = false;
    stop = false;
  }

  void run() TOVREL_EXCLUDES(mutex) {
    name_this_thread(role);
    for (;;) {
      wait_for_news();
      int wake_fd = -1;
      {
        MutexLock lock(mutex);
        if (stopping) return;
        for (auto& task : added) {
          Waiting& file = waiting.emplace_back();
          file.due = task->due();
          file.task = std::move(task);
        }
        added.clear();
        wake_fd = wake_read.get();
      }
      char drained[64];
      while (wake_fd >= 0 && ::read(wake_fd, drained, sizeof drained) > 0) {
      }
      for (const WriterWatch::News& news : writers.news()) {
        for (Waiting& file : waiting) {
          if (!file.watched) continue;
          if (news.key != WriterWatch::kEveryFile && file.key != news.key) continue;
          file.due = Clock::time_point::min();
          file.close_news = file.close_news || news.closed;
        }
      }
      const auto now = Clock::now();
      for (auto file = waiting.begin(); file != waiting.end() && !stop;) {
        const auto next = std::next(file);
        if (file->due <= now) look(file);
        file = next;
      }
    }
  }

  void wait_for_news() TOVREL_EXCLUDES(mutex) {
    int timeout = -1;
    const auto now = Clock::now();
    for (const Waiting& file : waiting) {
      if (file.due == Clock::time_point::max()) continue;
      if (file.due <= now) {
        timeout = 0;
        break;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(file.due - now).count();
      const int wait = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    int wake = -1;
    {
      MutexLock lock(mutex);
      wake = wake_read.get();
    }
    if (wake < 0) timeout = timeout < 0 ? kNoWake : std::min(timeout, kNoWake);
    pollfd fds[2] = {{wake, POLLIN, 0}, {writers.fd(), POLLIN, 0}};
    while (::poll(fds, writers.fd() >= 0 ? 2 : 1, timeout) < 0 && errno == EINTR) {
    }
  }

  // Looks at the file now, and hands it to its task if nobody writes it.
  void look(At at) {
    Waiting& file = *at;
    Task& task = *file.task;
    switch (task.before()) {
      case Next::look:
        break;
      case Next::done:
        return forget(at);
      case Next::wait:
        return look_again(at, false);
      case Next::starved:
        return starve(at);
    }
    FoundFile found = find(task.file());
    if (found.error != 0) return starve_or_fail(at, found.error);
    const struct stat& info = found.info;
    if (file.known && (info.st_dev != file.device || info.st_ino != file.id)) {
      return replaced(at);
    }
    file.known = true;
    file.device = info.st_dev;
    file.id = info.st_ino;
    // Nobody writes a link, or anything else but a file.
    if (!S_ISREG(info.st_mode)) return after(at, task.whole(found));
    // Non-blocking and no links: should the name become a FIFO or a link
    // meanwhile, the open returns at once instead of hanging or following it.
    found.file.reset(::openat(found.folder.get(), found.entry.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!found.file) return starve_or_fail(at, errno);
    if (::fstat(found.file.get(), &found.opened) != 0) return fail(at, last_error());
    if (!S_ISREG(found.opened.st_mode) || !same_file(found.opened, info)) return replaced(at);
    // Watched before it is looked at, so that a writer letting go in
    // between is not missed.
    if (!file.watched) {
      file.key = writers.add(found.file.get());
      file.watched = true;
    }
    const Writers writing = writers_of(found.file.get());
    switch (writing) {
      case Writers::gone:
        break;
      case Writers::writing:
        if (!task.waits_for_writers()) return still_written(at);
        return look_again(at, file.key >= 0);
      case Writers::unknown:
        if (!quiet(file, found.opened)) {
          if (!task.waits_for_writers()) return still_written(at);
          return look_again(at, false);
        }
        break;
    }
    found.leased = writing == Writers::gone;
    after(at, task.whole(found));
  }

  // A file whose writer the system cannot see: written once it has not
  // changed for a while since a writer closed it, or for longer still.
  bool quiet(Waiting& file, const struct stat& info) {
    if (file.close_news) {
      file.closed = changed_at(info);
      file.close_news = false;
    }
    const auto age = quiet_for(info);
    if (age < kQuiet) return false;
    // A wait with a bound is for a verdict, which a second of quiet is
    // enough for once the file holds something: a wrong guess there costs a
    // late look, not a torn copy.
    if (file.task->bounded() && info.st_size > 0) return true;
    const bool closes_seen = writers.sees_closes() && file.key >= 0;
    return !closes_seen || (file.closed && same_time(*file.closed, changed_at(info))) ||
           age >= kLongQuiet;
  }

  void after(At at, Next next) {
    switch (next) {
      case Next::look:
      case Next::wait:
        return look_again(at, false);
      case Next::done:
        return forget(at);
      case Next::starved:
        return starve(at);
    }
  }

  // Waits on: for news of the file alone, or looked at again soon.
  void look_again(At at, bool news_will_come) {
    const auto now = Clock::now();
    const auto bound = at->task->bound();
    if (now >= bound) return still_written(at);
    at->due = std::min(news_will_come ? Clock::time_point::max() : now + kLookAgain, bound);
  }

  // Longer each time: a copy made and dropped again and again for want of
  // one descriptor would cost the disk more than the wait.
  void starve(At at) {
    at->starved = std::min<Clock::duration>(
        at->starved == Clock::duration::zero() ? kNoDescriptors : at->starved * 2, kMostStarved);
    at->due = Clock::now() + at->starved;
  }

  void starve_or_fail(At at, int error) {
    if (out_of_descriptors(error)) return starve(at);
    fail(at, Error{error, {}});
  }

  void fail(At at, const Error& error) {
    at->task->failed(error);
    forget(at);
  }

  // Its path leads to another entry now: the file it was about is not there.
  void replaced(At at) {
    at->task->replaced();
    forget(at);
  }

  void still_written(At at) {
    at->task->still_written();
    forget(at);
  }

  void forget(At at) {
    if (at->watched && at->key >= 0) writers.remove(at->key);
    waiting.erase(at);
  }
};

WholeFileWaiter::WholeFileWaiter(const char* role) : state_(std::make_unique<State>(role)) {}

WholeFileWaiter::~WholeFileWaiter() { stop(); }

void WholeFileWaiter::add(std::unique_ptr<Task> task) { state_->add(std::move(task)); }

void WholeFileWaiter::stop() { state_->end(); }

}  // namespace tovrel::platform
