// The copy lane on POSIX systems: one thread copies what it can now and
// keeps the files still being written waiting for their writers to let go,
// without holding up the files after them. A waiting file is known by its
// path beneath the held folder and by its id, and watched by its inode
// (WriterWatch, in writers_<system>.cpp): it costs no descriptor while it
// waits.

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
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "platform/attributes.hpp"
#include "platform/beneath_posix.hpp"
#include "platform/fd.hpp"
#include "platform/interrupt.hpp"
#include "platform/move.hpp"
#include "platform/move_posix.hpp"
#include "platform/thread_name.hpp"
#include "platform/writers_posix.hpp"

namespace tovrel::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Copied this much at a time, so that a stop ends a large copy at once.
constexpr long long kChunk = 8LL << 20;
// Where nothing says whether a file is still written, it is taken as written
// once it has not changed for this long after a writer closed it...
constexpr auto kQuiet = std::chrono::seconds(1);
// ... or, with no close seen (one before it was watched, or a writer that
// never closes), for this long: a download stalls for seconds, rarely for
// half a minute.
constexpr auto kLongQuiet = std::chrono::seconds(30);
// How often a file is looked at when no news will come of it.
constexpr auto kLookAgain = std::chrono::seconds(1);
// How soon a move that found no descriptor tries again, at first and at most.
constexpr auto kNoDescriptors = std::chrono::milliseconds(250);
constexpr auto kMostStarved = std::chrono::seconds(8);
// How often the lane looks for work while it has no pipe to be woken by.
constexpr int kNoWake = 250;

constexpr const char* kGoneMeanwhile =
    "it was moved or replaced while it waited; nothing of it was touched";
constexpr const char* kStillWritten = "it is still being written";

MoveResult failed(int error, std::string detail = {}) { return Error{error, std::move(detail)}; }

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Written to since `before` (its change time moves on a rename, and is not
// compared here).
bool written(const struct stat& before, const struct stat& after) {
  return !same_file(before, after) || before.st_size != after.st_size ||
         !same_time(modified(before), modified(after));
}

bool unchanged(const struct stat& before, const struct stat& after) {
  return !written(before, after) && same_time(changed_at(before), changed_at(after));
}

// How long ago the file last changed, by the system's clock.
std::chrono::nanoseconds quiet_for(const struct stat& info) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec changed = changed_at(info);
  return std::chrono::seconds(now.tv_sec - changed.tv_sec) +
         std::chrono::nanoseconds(now.tv_nsec - changed.tv_nsec);
}

enum class Kind { move, retry, whole };

struct Job {
  Kind kind = Kind::move;
  Place from;
  std::shared_ptr<const Folder> into;
  CopyLane::Names names;
  CopyLane::Done done;
  std::function<void(Whole)> whole;
  CopyLane::Wait wait = CopyLane::Wait::for_writers;
  Clock::time_point bound = Clock::time_point::max();  // of a wait for a whole file
  // What the entry is, from the first look on.
  bool known = false;
  dev_t device = 0;
  ino_t id = 0;
  int key = -1;  // its WriterWatch key; -1 while not watched
  bool watched = false;
  bool close_news = false;                           // a writer closed it since the last look
  std::optional<timespec> closed;                    // its change time when a writer last closed it
  Clock::time_point due = Clock::time_point::min();  // max: looked at again on news only
  Clock::duration starved{};                         // how long it last waited for a descriptor
};

// 0, or the error number; ECANCELED when stopped, EAGAIN when a writer
// waits on the source's lease (`leased`) to open it.
int copy_contents(int source, int target, bool leased, const std::atomic<bool>& stop) {
  std::vector<char> buffer;
  for (;;) {
    if (stop) return ECANCELED;
    if (leased && writer_waits(source)) return EAGAIN;
    if (buffer.empty()) {
      const auto copied = kernel_copy(source, target, kChunk);
      if (copied) {
        if (*copied == 0) return 0;
        continue;
      }
      if (copied.error() == EINTR) continue;
      if (copied.error() != ENOTSUP) return copied.error();
      // The kernel cannot copy between these two: by hand, from wherever it stopped.
      buffer.resize(1 << 17);
    }
    const ssize_t got = ::read(source, buffer.data(), buffer.size());
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put =
          ::write(target, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += put;
    }
  }
}

// A name of the lane's own, which nothing else uses: what is made under it
// replaces nothing, and a clash (one in four billion) fails that one move.
std::string private_name(const char* what) {
  return ".tovrel-" + std::string(what) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::random_device{}());
}

int rename_free(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  const int error = rename_no_replace(from_dir, from, to_dir, to).error();
  if (error != EINVAL && error != ENOSYS) return error;
  struct stat existing {};
  if (::fstatat(to_dir, to.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
}

// Deletes the entry `entry` of `folder` only if it is the file `copied`,
// unwritten since: it is first taken aside under a private name, so that
// what is deleted is what was copied, never whatever has its name by then.
// `leased`: the copy's source, open under a read lease, or -1. 0, or why
// not: EAGAIN when a writer waits on that lease (it is let in once the
// lease goes, and would write into a file deleted under it).
int remove_exactly(int folder, const std::string& entry, const struct stat& copied, int leased,
                   std::string& detail) {
  const std::string aside = private_name("moving");
  if (int error = rename_free(folder, entry, folder, aside); error != 0) return vanished_or(error);
  // Asked once the name is gone: a writer that comes later cannot find it.
  const bool writer = leased >= 0 && writer_waits(leased);
  struct stat taken {};
  if (!writer && ::fstatat(folder, aside.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 &&
      !written(copied, taken)) {
    return ::unlinkat(folder, aside.c_str(), 0) == 0 ? 0 : errno;
  }
  // Another file had taken its name, it was written meanwhile, or a writer
  // waits for it: it goes back.
  if (rename_free(folder, aside, folder, entry) != 0) {
    detail = "the file that had taken its name is now '" + aside + "' beside it";
    return EBUSY;
  }
  if (writer) return EAGAIN;
  detail = "it changed while it was being copied; it was left where it is";
  return EBUSY;
}

// The file the copy is written into: without a name until it is whole
// where the system can make one, else under a hidden name of its own that
// no one takes for a held file.
struct Target {
  UniqueFd file;
  std::string partial;  // its name while it has one of its own
  int folder = -1;

  ~Target() {
    if (!partial.empty()) ::unlinkat(folder, partial.c_str(), 0);
  }
  int make(int into) {
    folder = into;
    if (auto unnamed = create_unnamed(into)) {
      file = std::move(*unnamed);
      return 0;
    }
    const std::string name = private_name("copying");
    file.reset(
        ::openat(into, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return errno;
    partial = name;
    return 0;
  }
  // 0, or why not (EEXIST: the name is taken).
  int publish(const std::string& name) {
    if (partial.empty()) return link_unnamed(file.get(), folder, name).error();
    const int error = rename_free(folder, partial, folder, name);
    if (error == 0) partial.clear();
    return error;
  }
};

// The entry a job is about, as found now beneath its held folder.
struct Found {
  UniqueFd folder;  // the folder that holds it
  std::string entry;
  struct stat info {};
  int error = 0;
};

Found find(const Place& place) {
  Found found;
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

}  // namespace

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

struct CopyLane::State {
  std::mutex mutex;
  std::deque<Job> added;
  bool stopping = false;
  std::atomic<bool> stop{false};
  UniqueFd wake_read;
  UniqueFd wake_write;
  std::thread thread;

  // The lane's thread alone:
  WriterWatch writers;
  std::list<Job> waiting;

  using At = std::list<Job>::iterator;

  // The pipe that wakes the lane's thread; made again if it could not be
  // (no descriptor free): the thread then looks now and then meanwhile.
  void make_wake() {
    int wake[2];
    if (wake_write || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    wake_read.reset(wake[0]);
    wake_write.reset(wake[1]);
  }

  void add(Job job) {
    {
      std::lock_guard lock(mutex);
      added.push_back(std::move(job));
      make_wake();
      if (!thread.joinable()) thread = start_quiet_thread([this] { run(); });
    }
    (void)!::write(wake_write.get(), "", 1);
  }

  void run() {
    name_this_thread("tovrel-copy");
    for (;;) {
      wait_for_news();
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        for (Job& job : added) waiting.push_back(std::move(job));
        added.clear();
      }
      char drained[64];
      while (wake_read && ::read(wake_read.get(), drained, sizeof drained) > 0) {
      }
      for (const WriterWatch::News& news : writers.news()) {
        for (Job& job : waiting) {
          if (!job.watched || job.key != news.key) continue;
          job.due = Clock::time_point::min();
          job.close_news = job.close_news || news.closed;
        }
      }
      const auto now = Clock::now();
      for (auto job = waiting.begin(); job != waiting.end() && !stop;) {
        const auto next = std::next(job);
        if (job->due <= now) attempt(job);
        job = next;
      }
    }
  }

  void wait_for_news() {
    int timeout = -1;
    const auto now = Clock::now();
    for (const Job& job : waiting) {
      if (job.due == Clock::time_point::max()) continue;
      if (job.due <= now) {
        timeout = 0;
        break;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(job.due - now).count();
      const int wait = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    int wake = -1;
    {
      std::lock_guard lock(mutex);
      wake = wake_read.get();
    }
    if (wake < 0) timeout = timeout < 0 ? kNoWake : std::min(timeout, kNoWake);
    pollfd fds[2] = {{wake, POLLIN, 0}, {writers.fd(), POLLIN, 0}};
    while (::poll(fds, writers.fd() >= 0 ? 2 : 1, timeout) < 0 && errno == EINTR) {
    }
  }

  // Looks at the job's file now, and moves it if nobody writes it.
  void attempt(At job) {
    if (job->kind == Kind::retry && !rename_again(job)) return;
    Found found = find(job->from);
    if (found.error != 0) return later_or_end(job, found.error);
    const struct stat& info = found.info;
    if (job->known && (info.st_dev != job->device || info.st_ino != job->id)) {
      return gone_meanwhile(job);
    }
    job->known = true;
    job->device = info.st_dev;
    job->id = info.st_ino;
    if (!S_ISREG(info.st_mode)) {
      // Nobody writes a link; nothing else but a file is copied.
      if (job->kind == Kind::whole) return end_whole(job, Whole::whole);
      if (!S_ISLNK(info.st_mode)) {
        return end(job, failed(EXDEV, "only files and links can be moved to another file system"),
                   {});
      }
      std::string name;
      const MoveResult result = copy_link(*job, found, name);
      if (!result && out_of_descriptors(result.error())) {
        return later_or_end(job, result.error());
      }
      return end(job, result, name);
    }
    // Non-blocking and no links: should the name become a FIFO or a link
    // meanwhile, the open returns at once instead of hanging or following it.
    UniqueFd source(::openat(found.folder.get(), found.entry.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!source) return later_or_end(job, errno);
    if (::fstat(source.get(), &opened) != 0) return end(job, failed(errno), {});
    if (!S_ISREG(opened.st_mode) || !same_file(opened, info)) return gone_meanwhile(job);
    // Watched before it is looked at, so that a writer letting go in
    // between is not missed.
    if (!job->watched) {
      job->key = writers.add(source.get());
      job->watched = true;
    }
    const Writers writers = writers_of(source.get());
    switch (writers) {
      case Writers::gone:
        break;
      case Writers::writing:
        if (job->wait == Wait::not_at_all) return end(job, failed(EBUSY, kStillWritten), {});
        return look_again(job, job->key >= 0);
      case Writers::unknown:
        if (!quiet(*job, opened)) {
          if (job->wait == Wait::not_at_all) return end(job, failed(EBUSY, kStillWritten), {});
          return look_again(job, false);
        }
        break;
    }
    if (job->kind == Kind::whole) return end_whole(job, Whole::whole);
    // Its folder is found again before the source goes: one descriptor fewer
    // meanwhile, for a lane short of them.
    struct stat folder {};
    if (::fstat(found.folder.get(), &folder) != 0) return end(job, failed(errno), {});
    found.folder.reset();
    std::string name;
    const MoveResult result =
        copy(*job, folder, source.get(), opened, writers == Writers::gone, name);
    // Written to during the copy: its copy is gone, and it waits again.
    if (!result && result.error() == EAGAIN) return look_again(job, false);
    if (!result && out_of_descriptors(result.error())) {
      return later_or_end(job, result.error());
    }
    end(job, result, name);
  }

  // A file whose writer the system cannot see: written once it has not
  // changed for a while since a writer closed it, or for longer still.
  bool quiet(Job& job, const struct stat& info) {
    if (job.close_news) {
      job.closed = changed_at(info);
      job.close_news = false;
    }
    const auto age = quiet_for(info);
    if (age < kQuiet) return false;
    // A wait with a bound is for a verdict, which a second of quiet is
    // enough for once the file holds something: a wrong guess there costs a
    // late look, not a torn copy.
    if (job.kind == Kind::whole && job.bound != Clock::time_point::max() && info.st_size > 0) {
      return true;
    }
    const bool closes_seen = writers.sees_closes() && job.key >= 0;
    return !closes_seen || (job.closed && same_time(*job.closed, changed_at(info))) ||
           age >= kLongQuiet;
  }

  // Waits on: for news of the file alone, or looked at again soon.
  void look_again(At job, bool news_will_come) {
    const auto now = Clock::now();
    if (job->kind == Kind::whole && now >= job->bound) return end_whole(job, Whole::still_written);
    job->due = std::min(news_will_come ? Clock::time_point::max() : now + kLookAgain, job->bound);
  }

  void later_or_end(At job, int error) {
    if (out_of_descriptors(error)) {
      // Longer each time: a copy made and dropped again and again for want
      // of one descriptor would cost the disk more than the wait.
      job->starved = std::min<Clock::duration>(
          job->starved == Clock::duration::zero() ? kNoDescriptors : job->starved * 2,
          kMostStarved);
      job->due = Clock::now() + job->starved;
      return;
    }
    if (job->kind == Kind::whole)
      return end_whole(job, error == ENOENT ? Whole::gone : Whole::whole);
    end(job, failed(error), {});
  }

  // The rename, tried again: false when the job is done with or waits on;
  // true when the file is on another file system, to be copied.
  bool rename_again(At job) {
    for (int n = 0;; ++n) {
      const std::string name = job->names(n);
      if (name.empty()) {
        end(job, Moved::taken, {});
        return false;
      }
      const MoveResult result = move_no_replace(job->from, *job->into, name);
      if (result && *result == Moved::taken) continue;
      if (result && *result == Moved::elsewhere) {
        job->kind = Kind::move;
        return true;
      }
      if (!result && out_of_descriptors(result.error())) {
        later_or_end(job, result.error());
      } else {
        end(job, result, name);
      }
      return false;
    }
  }

  // The place found again, at this moment: it must still lead to the folder
  // the file was found in (`folder`, as fstat gave it), and to the file, so
  // that nothing is deleted from a folder that has left. 0, ENOENT, or why it
  // cannot be told now.
  int found_again(const Job& job, const struct stat& folder, Found& now) {
    now = find(job.from);
    if (now.error != 0) return out_of_descriptors(now.error) ? now.error : ENOENT;
    struct stat is {};
    const bool same = ::fstat(now.folder.get(), &is) == 0 && same_file(folder, is) &&
                      now.info.st_dev == job.device && now.info.st_ino == job.id;
    return same ? 0 : ENOENT;
  }

  // Links are small: recreated under the first free name, and the source goes.
  MoveResult copy_link(Job& job, const Found& found, std::string& name) {
    const struct stat& info = found.info;
    std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
    const ssize_t length =
        ::readlinkat(found.folder.get(), found.entry.c_str(), target.data(), target.size());
    if (length < 0) return failed(errno);
    if (static_cast<std::size_t>(length) >= target.size()) return failed(ENAMETOOLONG);
    target[static_cast<std::size_t>(length)] = '\0';
    const int into = static_cast<int>(job.into->handle());
    for (int n = 0; !(name = job.names(n)).empty(); ++n) {
      if (::symlinkat(target.data(), into, name.c_str()) != 0) {
        if (errno == EEXIST) continue;
        return failed(errno);
      }
      const timespec times[2] = {accessed(info), modified(info)};
      ::utimensat(into, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
      std::string detail;
      struct stat folder {};
      Found now;
      int error = ::fstat(found.folder.get(), &folder) == 0 ? found_again(job, folder, now) : errno;
      if (error == 0) error = remove_exactly(now.folder.get(), now.entry, info, -1, detail);
      if (error != 0) {
        ::unlinkat(into, name.c_str(), 0);
        return failed(error, error == ENOENT ? kGoneMeanwhile : detail);
      }
      return Moved::moved;
    }
    return Moved::taken;
  }

  // `leased`: `source` keeps writers out (a read lease) until it is closed.
  MoveResult copy(const Job& job, const struct stat& folder, int source, const struct stat& opened,
                  bool leased, std::string& name) {
    Target target;
    if (int error = target.make(static_cast<int>(job.into->handle())); error != 0) {
      return failed(error);
    }
    const timespec times[2] = {accessed(opened), modified(opened)};
    int error = copy_contents(source, target.file.get(), leased, stop);
    // Where it came from goes with it.
    if (error == 0) copy_attributes(source, target.file.get());
    if (error == 0 &&
        (::fchmod(target.file.get(), opened.st_mode & 07777) != 0 ||
         ::futimens(target.file.get(), times) != 0 || ::fsync(target.file.get()) != 0)) {
      error = errno;
    }
    if (error != 0) return failed(error);
    // A copy of all of it, or it waits for its writer again.
    struct stat after {};
    if (::fstat(source, &after) != 0 || !unchanged(opened, after)) return failed(EAGAIN);
    if (leased && writer_waits(source)) return failed(EAGAIN);
    const int into = static_cast<int>(job.into->handle());
    for (int n = 0;; ++n) {
      name = job.names(n);
      if (name.empty()) return Moved::taken;
      error = target.publish(name);
      if (error == 0) break;
      if (error != EEXIST) return failed(error);
    }
    std::string detail;
    Found now;
    error = found_again(job, folder, now);
    if (error == 0) {
      error = remove_exactly(now.folder.get(), now.entry, after, leased ? source : -1, detail);
    }
    if (error != 0) {
      ::unlinkat(into, name.c_str(), 0);
      return failed(error, error == ENOENT ? kGoneMeanwhile : detail);
    }
    return Moved::moved;
  }

  // Tells how it went, unless the lane stops and nothing was moved (a move
  // made is told, so that it is said and recorded); the job is done with.
  void end(At job, const MoveResult& result, const std::string& name) {
    if ((!stop || moved(result)) && job->done) job->done(result, name);
    forget(job);
  }

  // Its path leads to another entry now: the file it was about is not there.
  void gone_meanwhile(At job) {
    if (job->kind == Kind::whole) return end_whole(job, Whole::gone);
    end(job, failed(ENOENT, kGoneMeanwhile), {});
  }

  void end_whole(At job, Whole whole) {
    if (!stop) job->whole(whole);
    forget(job);
  }

  void forget(At job) {
    if (job->watched && job->key >= 0) writers.remove(job->key);
    waiting.erase(job);
  }
};

CopyLane::CopyLane() : state_(std::make_unique<State>()) { state_->make_wake(); }

CopyLane::~CopyLane() { stop(); }

void CopyLane::add(Place from, std::shared_ptr<const Folder> into, Names names, Done done,
                   Wait wait) {
  Job job;
  job.from = std::move(from);
  job.into = std::move(into);
  job.names = std::move(names);
  job.done = std::move(done);
  job.wait = wait;
  state_->add(std::move(job));
}

void CopyLane::retry(Place from, std::shared_ptr<const Folder> into, Names names, Done done) {
  Job job;
  job.kind = Kind::retry;
  job.from = std::move(from);
  job.into = std::move(into);
  job.names = std::move(names);
  job.done = std::move(done);
  state_->add(std::move(job));
}

void CopyLane::when_whole(Place file, std::function<void(Whole)> whole,
                          std::optional<std::chrono::milliseconds> bound,
                          std::chrono::milliseconds delay) {
  Job job;
  job.kind = Kind::whole;
  job.from = std::move(file);
  job.whole = std::move(whole);
  const auto now = Clock::now();
  if (bound) job.bound = now + delay + *bound;
  if (delay.count() > 0) job.due = now + delay;
  state_->add(std::move(job));
}

void CopyLane::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->stop = true;
  (void)!::write(state_->wake_write.get(), "", 1);
  if (state_->thread.joinable()) state_->thread.join();
  for (Job& job : state_->waiting) {
    if (job.watched && job.key >= 0) state_->writers.remove(job.key);
  }
  state_->waiting.clear();
  std::lock_guard lock(state_->mutex);
  state_->added.clear();
  state_->stopping = false;
  state_->stop = false;
}

}  // namespace tovrel::platform
