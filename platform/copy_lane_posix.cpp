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

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

bool unchanged(const struct stat& before, const struct stat& after) {
  return same_file(before, after) && before.st_size == after.st_size &&
         modified(before).tv_sec == modified(after).tv_sec &&
         modified(before).tv_nsec == modified(after).tv_nsec;
}

struct Job {
  std::string from;
  CopyLane::Names names;
  CopyLane::Done done;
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

// Removes the source last; if that fails, the copy goes and the source stays.
MoveResult finish(const std::string& from, const std::string& to) {
  if (::unlink(from.c_str()) != 0) {
    const int error = errno;
    ::unlink(to.c_str());
    return failed(error);
  }
  return MoveResult{Status::moved, 0, {}};
}

MoveResult copy_link(const std::string& from, const CopyLane::Names& names, std::string& to,
                     const struct stat& info) {
  std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
  const ssize_t length = ::readlink(from.c_str(), target.data(), target.size());
  if (length < 0) return failed(errno);
  if (static_cast<std::size_t>(length) >= target.size()) return failed(ENAMETOOLONG);
  target[static_cast<std::size_t>(length)] = '\0';
  for (int n = 0; !(to = names(n)).empty(); ++n) {
    if (::symlink(target.data(), to.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return failed(errno);
    }
    const timespec times[2] = {accessed(info), modified(info)};
    ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return finish(from, to);
  }
  return MoveResult{Status::taken, 0, {}};
}

// Opens the file exclusively under the first free name.
MoveResult create_target(const CopyLane::Names& names, std::string& to, UniqueFd& target) {
  for (int n = 0; !(to = names(n)).empty(); ++n) {
    target.reset(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (target) return MoveResult{Status::moved, 0, {}};
    if (errno != EEXIST) return failed(errno);
  }
  return MoveResult{Status::taken, 0, {}};
}

}  // namespace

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
    struct stat info {};
    if (::lstat(job.from.c_str(), &info) != 0) return end(job, failed(errno), {});
    if (S_ISLNK(info.st_mode)) {
      std::string to;
      const MoveResult result = copy_link(job.from, job.names, to, info);
      return end(job, result, to);
    }
    if (!S_ISREG(info.st_mode)) {
      return end(job, failed(EXDEV, "only files and links can be moved to another file system"),
                 {});
    }
    // Non-blocking and no links: should the name become a FIFO or a link
    // meanwhile, the open returns at once instead of hanging or following it.
    job.source.reset(::open(job.from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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
    if (now.st_nlink == 0 || ::lstat(job->from.c_str(), &named) != 0 ||
        !same_file(named, job->opened)) {
      return end(*job, failed(ENOENT), {});
    }
    if (!writers_gone(job->source.get())) return;
    job->opened = now;
    std::string to;
    const MoveResult result = copy(*job, to);
    // A writer came back during the copy: its copy is gone, and it waits
    // again, opened anew so that whatever kept writers out lets them in.
    if (result.status == Status::failed && result.error == EAGAIN) {
      UniqueFd again(::open(job->from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat reopened {};
      if (!again || ::fstat(again.get(), &reopened) != 0 || !same_file(reopened, job->opened)) {
        return end(*job, failed(ENOENT), {});
      }
      job->source = std::move(again);
      return;
    }
    end(*job, result, to);
  }

  MoveResult copy(const Job& job, std::string& to) {
    UniqueFd target;
    if (MoveResult made = create_target(job.names, to, target); made.status != Status::moved) {
      return made;
    }
    const timespec times[2] = {accessed(job.opened), modified(job.opened)};
    int error = copy_contents(job.source.get(), target.get(), stop);
    if (error == 0 && (::fchmod(target.get(), job.opened.st_mode & 07777) != 0 ||
                       ::futimens(target.get(), times) != 0 || ::fsync(target.get()) != 0)) {
      error = errno;
    }
    if (::close(target.release()) != 0 && error == 0) error = errno;
    if (error != 0) {
      ::unlink(to.c_str());
      return failed(error);
    }
    // Delete the source only if the copy is of all of it and the name still
    // leads to it (a browser may have renamed the finished download over it).
    struct stat after {};
    struct stat named {};
    if (::fstat(job.source.get(), &after) != 0 || !unchanged(job.opened, after)) {
      ::unlink(to.c_str());
      return failed(EAGAIN);
    }
    if (::lstat(job.from.c_str(), &named) != 0 || !same_file(named, job.opened)) {
      ::unlink(to.c_str());
      return failed(EBUSY, "it changed while it was being copied; it was left where it is");
    }
    return finish(job.from, to);
  }

  // Tells how it went, unless the lane stops; the job is done with.
  void end(Job& job, const MoveResult& result, const std::string& to) {
    if (!stop) job.done(result, to);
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

void CopyLane::add(std::string from, Names names, Done done) {
  {
    std::lock_guard lock(state_->mutex);
    Job& job = state_->added.emplace_back();
    job.from = std::move(from);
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
