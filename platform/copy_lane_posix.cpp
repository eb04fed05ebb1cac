// The copy lane on POSIX systems: one thread copies what it can now and
// keeps the files still being written open, waiting for their writers to
// let go (WriterWatch), without holding up the files after them.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/attributes.hpp"
#include "platform/beneath_posix.hpp"
#include "platform/fd.hpp"
#include "platform/interrupt.hpp"
#include "platform/move.hpp"
#include "platform/move_posix.hpp"
#include "platform/thread_name.hpp"

namespace tovrel::platform {

namespace {

using Status = MoveResult::Status;

// Copied this much at a time, so that a stop ends a large copy at once.
constexpr long long kChunk = 8LL << 20;

MoveResult failed(int error, std::string detail = {}) {
  return MoveResult{Status::failed, error, std::move(detail)};
}

// A folder on its way that is a link now, or no folder at all: the file is
// not where it was reported.
int vanished_or(int error) { return error == ELOOP || error == ENOTDIR ? ENOENT : error; }

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

bool unchanged(const struct stat& before, const struct stat& after) {
  return same_file(before, after) && before.st_size == after.st_size &&
         modified(before).tv_sec == modified(after).tv_sec &&
         modified(before).tv_nsec == modified(after).tv_nsec;
}

struct Job {
  Place from;
  std::shared_ptr<const Folder> into;
  CopyLane::Names names;
  CopyLane::Done done;
  UniqueFd folder;    // the one that holds the source, held from the start
  std::string entry;  // the source's name in it
  UniqueFd source;
  struct stat opened {};
  int key = 0;  // its WriterWatch key, once it waits
  bool waiting = false;
};

// 0, or the error number; ECANCELED when stopped.
int copy_contents(int source, int target, const std::atomic<bool>& stop) {
  std::vector<char> buffer;
  for (;;) {
    if (stop) return ECANCELED;
    if (buffer.empty()) {
      const auto copied = kernel_copy(source, target, kChunk);
      if (copied) {
        if (*copied == 0) return 0;
        if (*copied < 0 && errno != EINTR) return errno;
        continue;
      }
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

// A name of the lane's own, which nothing else uses.
std::string private_name(const char* what) {
  static std::atomic<unsigned> count{0};
  return ".tovrel-" + std::string(what) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(++count);
}

int rename_free(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  const int error = rename_no_replace(from_dir, from, to_dir, to);
  if (error != EINVAL && error != ENOSYS) return error;
  struct stat existing {};
  if (::fstatat(to_dir, to.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
}

// Deletes the entry `entry` of `folder` only if it is the file `copied`: it
// is first taken aside under a private name, so that what is deleted is what
// was copied, never whatever has its name by then. 0, or why not.
int remove_exactly(int folder, const std::string& entry, const struct stat& copied,
                   std::string& detail) {
  const std::string aside = private_name("moving");
  if (int error = rename_free(folder, entry, folder, aside); error != 0) return vanished_or(error);
  struct stat taken {};
  if (::fstatat(folder, aside.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(taken, copied)) {
    return ::unlinkat(folder, aside.c_str(), 0) == 0 ? 0 : errno;
  }
  // Another file had taken its name: it goes back.
  if (rename_free(folder, aside, folder, entry) != 0) {
    detail = "the file that had taken its name is now '" + aside + "' beside it";
  } else {
    detail = "it changed while it was being copied; it was left where it is";
  }
  return EBUSY;
}

// Links are small: recreated under the first free name, and the source goes.
MoveResult copy_link(Job& job, const struct stat& info, std::string& name) {
  std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
  const ssize_t length =
      ::readlinkat(job.folder.get(), job.entry.c_str(), target.data(), target.size());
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
    if (int error = remove_exactly(job.folder.get(), job.entry, info, detail); error != 0) {
      ::unlinkat(into, name.c_str(), 0);
      return failed(error, detail);
    }
    return MoveResult{Status::moved, 0, {}};
  }
  return MoveResult{Status::taken, 0, {}};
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
    file.reset(create_unnamed(into));
    if (file) return 0;
    const std::string name = private_name("copying");
    file.reset(
        ::openat(into, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return errno;
    partial = name;
    return 0;
  }
  // 0, or why not (EEXIST: the name is taken).
  int publish(const std::string& name) {
    if (partial.empty()) return link_unnamed(file.get(), folder, name);
    const int error = rename_free(folder, partial, folder, name);
    if (error == 0) partial.clear();
    return error;
  }
};

}  // namespace

bool await_writers_gone(const Place& file, const std::atomic<bool>& stop) {
  UniqueFd source(open_beneath(static_cast<int>(file.root->handle()), file.relative,
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  struct stat info {};
  if (!source || ::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  WriterWatch writers;
  writers.add(source.get());
  for (;;) {
    if (writers_gone(source.get())) return true;
    if (stop) return false;
    pollfd news{writers.fd(), POLLIN, 0};
    const auto every = writers.interval().value_or(std::chrono::milliseconds(250));
    const int timeout = static_cast<int>(std::min<std::int64_t>(every.count(), 250));
    if (::poll(&news, writers.fd() >= 0 ? 1 : 0, timeout) > 0) writers.news();
  }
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

  void run() {
    name_this_thread("tovrel-copy");
    for (;;) {
      wait_for_news();
      std::deque<Job> jobs;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        jobs.swap(added);
      }
      char drained[64];
      while (::read(wake_read.get(), drained, sizeof drained) > 0) {
      }
      for (Job& job : jobs) begin(std::move(job));
      const std::vector<int> keys = writers.news();
      for (auto job = waiting.begin(); job != waiting.end() && !stop;) {
        auto next = std::next(job);
        if (std::find(keys.begin(), keys.end(), job->key) != keys.end()) attempt(job);
        job = next;
      }
    }
  }

  void wait_for_news() {
    pollfd fds[2] = {{wake_read.get(), POLLIN, 0}, {writers.fd(), POLLIN, 0}};
    const auto every = writers.interval();
    const int timeout = every ? static_cast<int>(every->count()) : -1;
    while (::poll(fds, writers.fd() >= 0 ? 2 : 1, timeout) < 0 && errno == EINTR) {
    }
  }

  void begin(Job job) {
    job.folder.reset(open_parent_beneath(static_cast<int>(job.from.root->handle()),
                                         job.from.relative, job.entry));
    if (!job.folder) return end(job, failed(vanished_or(errno)), {});
    struct stat info {};
    if (::fstatat(job.folder.get(), job.entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return end(job, failed(errno), {});
    }
    if (S_ISLNK(info.st_mode)) {
      std::string name;
      const MoveResult result = copy_link(job, info, name);
      return end(job, result, name);
    }
    if (!S_ISREG(info.st_mode)) {
      return end(job, failed(EXDEV, "only files and links can be moved to another file system"),
                 {});
    }
    // Non-blocking and no links: should the name become a FIFO or a link
    // meanwhile, the open returns at once instead of hanging or following it.
    job.source.reset(::openat(job.folder.get(), job.entry.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!job.source) return end(job, failed(errno), {});
    if (::fstat(job.source.get(), &job.opened) != 0) return end(job, failed(errno), {});
    if (!S_ISREG(job.opened.st_mode) || !same_file(job.opened, info)) {
      return end(job, failed(EXDEV, "the file changed while it was being moved"), {});
    }
    // Watched before it is looked at, so that a writer letting go in
    // between is not missed.
    job.key = writers.add(job.source.get());
    job.waiting = true;
    waiting.push_back(std::move(job));
    attempt(std::prev(waiting.end()));
  }

  // Copies the file if nobody writes it any more; else it waits on.
  void attempt(std::list<Job>::iterator job) {
    struct stat now {};
    if (::fstat(job->source.get(), &now) != 0) return end(*job, failed(errno), {});
    // Removed, or renamed, while it waited: what was to be held is gone.
    struct stat named {};
    if (now.st_nlink == 0 ||
        ::fstatat(job->folder.get(), job->entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(named, job->opened)) {
      return end(*job, failed(ENOENT), {});
    }
    if (!writers_gone(job->source.get())) return;
    job->opened = now;
    std::string name;
    const MoveResult result = copy(*job, name);
    // A writer came back during the copy: its copy is gone, and it waits
    // again, opened anew so that whatever kept writers out lets them in.
    if (result.status == Status::failed && result.error == EAGAIN) {
      UniqueFd again(::openat(job->folder.get(), job->entry.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat reopened {};
      if (!again || ::fstat(again.get(), &reopened) != 0 || !same_file(reopened, job->opened)) {
        return end(*job, failed(ENOENT), {});
      }
      job->source = std::move(again);
      return;
    }
    end(*job, result, name);
  }

  MoveResult copy(const Job& job, std::string& name) {
    Target target;
    if (int error = target.make(static_cast<int>(job.into->handle())); error != 0) {
      return failed(error);
    }
    const timespec times[2] = {accessed(job.opened), modified(job.opened)};
    int error = copy_contents(job.source.get(), target.file.get(), stop);
    // Where it came from goes with it.
    if (error == 0) copy_attributes(job.source.get(), target.file.get());
    if (error == 0 &&
        (::fchmod(target.file.get(), job.opened.st_mode & 07777) != 0 ||
         ::futimens(target.file.get(), times) != 0 || ::fsync(target.file.get()) != 0)) {
      error = errno;
    }
    if (error != 0) return failed(error);
    // A copy of all of it, or it waits for its writer again.
    struct stat after {};
    if (::fstat(job.source.get(), &after) != 0 || !unchanged(job.opened, after)) {
      return failed(EAGAIN);
    }
    const int into = static_cast<int>(job.into->handle());
    for (int n = 0;; ++n) {
      name = job.names(n);
      if (name.empty()) return MoveResult{Status::taken, 0, {}};
      error = target.publish(name);
      if (error == 0) break;
      if (error != EEXIST) return failed(error);
    }
    std::string detail;
    if (error = remove_exactly(job.folder.get(), job.entry, job.opened, detail); error != 0) {
      ::unlinkat(into, name.c_str(), 0);
      return failed(error, detail);
    }
    return MoveResult{Status::moved, 0, {}};
  }

  // Tells how it went, unless the lane stops; the job is done with.
  void end(Job& job, const MoveResult& result, const std::string& name) {
    if (!stop) job.done(result, name);
    if (job.waiting) {
      writers.remove(job.key);
      for (auto at = waiting.begin(); at != waiting.end(); ++at) {
        if (&*at == &job) {
          waiting.erase(at);
          break;
        }
      }
    }
  }
};

CopyLane::CopyLane() : state_(std::make_unique<State>()) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    state_->wake_read.reset(wake[0]);
    state_->wake_write.reset(wake[1]);
  }
}

CopyLane::~CopyLane() { stop(); }

void CopyLane::add(Place from, std::shared_ptr<const Folder> into, Names names, Done done) {
  {
    std::lock_guard lock(state_->mutex);
    Job& job = state_->added.emplace_back();
    job.from = std::move(from);
    job.into = std::move(into);
    job.names = std::move(names);
    job.done = std::move(done);
    if (!state_->thread.joinable()) state_->thread = start_quiet_thread([this] { state_->run(); });
  }
  (void)!::write(state_->wake_write.get(), "", 1);
}

void CopyLane::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->stop = true;
  (void)!::write(state_->wake_write.get(), "", 1);
  if (state_->thread.joinable()) state_->thread.join();
  for (Job& job : state_->waiting) state_->writers.remove(job.key);
  state_->waiting.clear();
  std::lock_guard lock(state_->mutex);
  state_->added.clear();
  state_->stopping = false;
  state_->stop = false;
}

}  // namespace tovrel::platform
