// The wait for whole files on Windows: one thread looks at each file in
// turn, opening it as itself without leave for anybody else to write it. A
// file still being written cannot be opened so, and waits, looked at again
// every second.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <thread>

#include "platform/interrupt.hpp"
#include "platform/thread_name.hpp"
#include "platform/thread_safety.hpp"
#include "platform/whole_file.hpp"
#include "platform/whole_file_task.hpp"
#include "platform/whole_file_win32.hpp"
#include "platform/win32.hpp"

namespace tovrel::platform {

namespace {
using Task = WholeFileWaiter::Task;
using Clock = Task::Clock;
using Next = Task::Next;
}  // namespace

// Windows keeps a file that is open for writing from being opened without
// leave to write.
bool being_written(const Place& file) {
  Chain way;
  if (!way.open(file, false)) return false;
  UniqueHandle held(::CreateFileW(way.path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return !held.valid() && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

struct WholeFileWaiter::State {
  explicit State(const char* role) : role(role) {}

  const char* const role;  // its thread's name
  std::atomic<bool> stop{false};
  BOOL cancel = FALSE;  // read by the copy in hand

  Mutex mutex;
  std::condition_variable added_one;
  std::deque<std::unique_ptr<Task>> added TOVREL_GUARDED_BY(mutex);
  bool stopping TOVREL_GUARDED_BY(mutex) = false;
  std::thread thread TOVREL_GUARDED_BY(mutex);
  std::list<std::unique_ptr<Task>> waiting;  // still being written; the waiter's thread alone

  // Any thread.
  void add(std::unique_ptr<Task> task) TOVREL_EXCLUDES(mutex) {
    task->stop_ = &stop;
    MutexLock lock(mutex);
    added.push_back(std::move(task));
    if (!thread.joinable()) thread = start_quiet_thread([this] { run(); });
    added_one.notify_one();
  }

  // Any thread but the waiter's.
  void end() TOVREL_EXCLUDES(mutex) {
    std::thread running;
    {
      MutexLock lock(mutex);
      stopping = true;
      stop = true;
      ::InterlockedExchange(reinterpret_cast<volatile LONG*>(&cancel), TRUE);
      running = std::move(thread);
    }
    added_one.notify_all();
    if (running.joinable()) running.join();
    MutexLock lock(mutex);
    added.clear();
    waiting.clear();
    stopping = false;
    stop = false;
    cancel = FALSE;
  }

  void run() TOVREL_EXCLUDES(mutex) {
    name_this_thread(role);
    MutexLock lock(mutex);
    for (;;) {
      if (waiting.empty()) {
        while (!stopping && added.empty()) lock.wait(added_one);
      } else {
        const auto until = Clock::now() + std::chrono::seconds(1);
        while (!stopping && added.empty()) {
          if (lock.wait_until(added_one, until) == std::cv_status::timeout) break;
        }
      }
      if (stopping) return;
      while (!added.empty()) {
        waiting.push_back(std::move(added.front()));
        added.pop_front();
      }
      for (auto at = waiting.begin(); at != waiting.end() && !stopping;) {
        lock.unlock();
        const Next next = look(**at);
        lock.lock();
        at = next == Next::done ? waiting.erase(at) : std::next(at);
      }
    }
  }

  // Looks at the file now, and hands it to its task if nobody writes it:
  // what is next for the task.
  Next look(Task& task) {
    if (Clock::now() < task.due()) return Next::wait;
    switch (task.before()) {
      case Next::look:
        break;
      case Next::done:
        return Next::done;
      case Next::wait:
      case Next::starved:
        return Next::wait;
    }
    FoundFile found;
    found.cancel = &cancel;
    if (const auto opened = found.way.emplace().open(task.file(), false); !opened) {
      task.failed(opened.failure());
      return Next::done;
    }
    found.file = UniqueHandle(::CreateFileW(
        found.way->path().c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!found.file.valid()) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_SHARING_VIOLATION) {
        task.failed(windows_error(error));
        return Next::done;
      }
      if (!task.waits_for_writers() || Clock::now() >= task.bound()) {
        task.still_written();
        return Next::done;
      }
      return Next::wait;
    }
    const Next next = task.whole(found);
    return next == Next::done ? Next::done : Next::wait;
  }
};

// The file is open for deletion and shared with readers alone, and the
// folders on its way are held without sharing deletion: whoever opens the
// file otherwise, or renames what leads to it, would be refused.
void let_others_in(FoundFile& file) {
  file.file = UniqueHandle();
  file.way.reset();
}

WholeFileWaiter::WholeFileWaiter(const char* role) : state_(std::make_unique<State>(role)) {}

WholeFileWaiter::~WholeFileWaiter() { stop(); }

void WholeFileWaiter::add(std::unique_ptr<Task> task) { state_->add(std::move(task)); }

void WholeFileWaiter::stop() { state_->end(); }

}  // namespace tovrel::platform
