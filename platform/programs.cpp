// The programs the alerts start: each has a watcher thread of its own that
// waits for its end (ending it once its time is up), collects it, and calls
// back. Nothing is left behind: no zombie, and no program running past its
// limit or past Programs::end().

#include <cerrno>
#include <condition_variable>
#include <future>
#include <list>
#include <system_error>
#include <thread>

#include "platform/interrupt.hpp"
#include "platform/process.hpp"
#include "platform/process_system.hpp"
#include "platform/thread_name.hpp"
#include "platform/thread_safety.hpp"

namespace tovrel::platform {
namespace {
constexpr auto kForever = std::chrono::milliseconds::max();
}  // namespace

struct Programs::State {
 public:
  ~State() { end(std::chrono::milliseconds(0)); }

  // The program is started by its watcher thread, not by the caller's: the
  // caller (the delivery thread) only waits for the outcome, and a started
  // program's first steps, on the starting thread's processor, do not
  // stand in the way of the next file. Any thread but a watcher.
  Status start(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
               std::function<void(const Ended&)> ended) TOVREL_EXCLUDES(mutex_) {
    join_finished();
    std::promise<Status> started;
    auto outcome = started.get_future();
    {
      MutexLock lock(mutex_);
      Running& running = running_.emplace_back();
      try {
        running.watcher =
            start_quiet_thread([this, &running, &started, argv, limit, ended = std::move(ended)] {
              name_this_thread("tovrel-notifier");
              run(running, argv, started, limit, ended);
            });
      } catch (const std::system_error& e) {
        running_.pop_back();
        return Error{e.code().value(), {}};
      }
    }
    return outcome.get();
  }

  // Any thread but a watcher.
  void end(std::chrono::milliseconds grace) TOVREL_EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      wait_all_done(lock, grace);
      // One started meanwhile by a callback is ended on the next round.
      while (!all_done()) {
        for (Running& running : running_) {
          if (!running.over) end_now(running.process);
        }
        wait_all_done(lock, std::chrono::milliseconds(100));
      }
    }
    join_finished();
  }

 private:
  // One program and its watcher. `process`, `over` and `done` are read and
  // written under the State's mutex; `said` is its watcher's alone.
  struct Running {
    std::intptr_t process = 0;
    std::intptr_t said = -1;
    bool over = true;   // not started, or ended: it may be collected, and never signalled
    bool done = false;  // collected and called back: its watcher only returns
    std::thread watcher;
  };

  // Its watcher.
  void run(Running& running, const std::vector<std::string>& argv, std::promise<Status>& started,
           std::chrono::milliseconds limit, const std::function<void(const Ended&)>& ended)
      TOVREL_EXCLUDES(mutex_) {
    const auto spawned = spawn_program(argv);
    if (spawned) running.said = spawned->said;
    {
      MutexLock lock(mutex_);
      if (spawned) running.process = spawned->process;
      running.over = !spawned;
    }
    started.set_value(spawned ? Status()
                              : Status(spawned.failure()));  // the caller's, gone from here on
    if (spawned) {
      watch(running, limit, ended);
      return;
    }
    {
      MutexLock lock(mutex_);
      running.done = true;
    }
    changed_.notify_all();
  }

  void watch(Running& running, std::chrono::milliseconds limit,
             const std::function<void(const Ended&)>& ended) TOVREL_EXCLUDES(mutex_) {
    bool timely = true;
    if (!await_end(running.process, limit)) {
      MutexLock lock(mutex_);
      end_now(running.process);
      timely = false;
    }
    await_end(running.process, kForever);
    {
      MutexLock lock(mutex_);
      running.over = true;
    }
    const bool well = collect(running.process);
    ended(Ended{!well || !timely, take_said(running.said)});
    {
      MutexLock lock(mutex_);
      running.done = true;
    }
    changed_.notify_all();
  }

  bool all_done() const TOVREL_REQUIRES(mutex_) {
    for (const Running& running : running_) {
      if (!running.done) return false;
    }
    return true;
  }

  // Waits until every program is done with, for at most `most`.
  void wait_all_done(MutexLock& lock, std::chrono::milliseconds most) TOVREL_REQUIRES(mutex_) {
    const auto until = std::chrono::steady_clock::now() + most;
    while (!all_done() && lock.wait_until(changed_, until) != std::cv_status::timeout) {
    }
  }

  // Watchers that are done are joined by the next caller, never by themselves.
  void join_finished() TOVREL_EXCLUDES(mutex_) {
    std::list<Running> finished;
    {
      MutexLock lock(mutex_);
      for (auto at = running_.begin(); at != running_.end();) {
        auto next = std::next(at);
        if (at->done) finished.splice(finished.end(), running_, at);
        at = next;
      }
    }
    for (Running& running : finished) running.watcher.join();
  }

  Mutex mutex_;
  std::condition_variable changed_;
  std::list<Running> running_ TOVREL_GUARDED_BY(mutex_);
};

Programs::Programs() : state_(std::make_unique<State>()) {}
Programs::~Programs() = default;

Status Programs::start(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                       std::function<void(const Ended&)> ended) {
  if (argv.empty()) return Error{EINVAL, {}};
  return state_->start(argv, limit, std::move(ended));
}

void Programs::end(std::chrono::milliseconds grace) { state_->end(grace); }

}  // namespace tovrel::platform
