// The copy lane on Windows: one thread copies each file in turn. The source
// is opened first, as itself, with leave to delete it but not to write it:
// a file still being written cannot be opened so, and waits, looked at again
// every second; once opened, nobody can write it until it is deleted through
// that very handle. The copy is made under a hidden name of its own and
// takes its final name only once it is whole, without replacing anything.

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "platform/beneath_win32.hpp"
#include "platform/interrupt.hpp"
#include "platform/move.hpp"
#include "platform/win32.hpp"

namespace tovrel::platform {

namespace {

enum class Kind { move, retry, whole };

struct Job {
  Kind kind = Kind::move;
  Place from;
  std::shared_ptr<const Folder> into;
  CopyLane::Names names;
  CopyLane::Done done;
  std::function<void(Whole)> whole;
  CopyLane::Wait wait = CopyLane::Wait::for_writers;
  std::chrono::steady_clock::time_point bound = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point due{};  // not looked at before
};

MoveResult failed(int error, std::string detail = {}) { return Error{error, std::move(detail)}; }

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Moves one file; nullopt while it is still being written. The way to it
// is opened anew at each look, so a file moved away meanwhile is gone.
std::optional<MoveResult> copy(Job& job, std::string& name, BOOL* cancel) {
  if (std::chrono::steady_clock::now() < job.due) return std::nullopt;
  if (job.kind == Kind::retry) {
    for (int n = 0;; ++n) {
      name = job.names(n);
      if (name.empty()) return Moved::taken;
      const MoveResult result = move_no_replace(job.from, *job.into, name);
      if (result && *result == Moved::taken) continue;
      if (!result || *result != Moved::elsewhere) return result;
      job.kind = Kind::move;
      break;
    }
  }
  Chain way;
  if (const auto opened = way.open(job.from, false); !opened) return opened.failure();
  Handle source(::CreateFileW(way.path().c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!source.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_SHARING_VIOLATION) {
      if (job.wait == CopyLane::Wait::not_at_all ||
          (job.kind == Kind::whole && std::chrono::steady_clock::now() >= job.bound)) {
        return failed(EBUSY, "it is still being written");
      }
      return std::nullopt;
    }
    return failed(errno_from(error));
  }
  if (job.kind == Kind::whole) return Moved::moved;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(source.get(), &info)) return last_windows_error();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return failed(EXDEV, "only files and links can be moved to another volume");
  }
  const std::wstring folder = current_path(*job.into);
  const std::wstring partial =
      folder + L"\\.tovrel-copying-" + std::to_wstring(::GetCurrentProcessId());
  ::DeleteFileW(partial.c_str());
  if (!::CopyFileExW(way.path().c_str(), partial.c_str(), nullptr, nullptr, cancel,
                     COPY_FILE_FAIL_IF_EXISTS | COPY_FILE_COPY_SYMLINK)) {
    const DWORD error = ::GetLastError();
    ::DeleteFileW(partial.c_str());
    return failed(errno_from(error));
  }
  for (int n = 0;; ++n) {
    name = job.names(n);
    if (name.empty()) {
      ::DeleteFileW(partial.c_str());
      return Moved::taken;
    }
    const std::wstring target = folder + L'\\' + widen(name);
    if (::MoveFileExW(partial.c_str(), target.c_str(), 0)) break;
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
    ::DeleteFileW(partial.c_str());
    return failed(errno_from(error));
  }
  // The very file that was copied goes, through the handle it was read by.
  FILE_DISPOSITION_INFO gone{TRUE};
  if (!::SetFileInformationByHandle(source.get(), FileDispositionInfo, &gone, sizeof gone)) {
    const DWORD error = ::GetLastError();
    ::DeleteFileW((folder + L'\\' + widen(name)).c_str());
    return failed(errno_from(error));
  }
  return Moved::moved;
}

}  // namespace

// Windows keeps a file that is open for writing from being opened without
// leave to write.
bool being_written(const Place& file) {
  Chain way;
  if (!way.open(file, false)) return false;
  Handle held(::CreateFileW(way.path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return !held.valid() && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

struct CopyLane::State {
  std::mutex mutex;
  std::condition_variable added_one;
  std::deque<Job> added;
  bool stopping = false;
  BOOL cancel = FALSE;  // read by the copy in hand
  std::thread thread;
  std::list<Job> waiting;  // still being written; the lane's thread alone

  void add(Job job);
  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      const auto news = [this] { return stopping || !added.empty(); };
      if (waiting.empty()) {
        added_one.wait(lock, news);
      } else {
        added_one.wait_for(lock, std::chrono::seconds(1), news);
      }
      if (stopping) return;
      while (!added.empty()) {
        waiting.push_back(std::move(added.front()));
        added.pop_front();
      }
      for (auto job = waiting.begin(); job != waiting.end() && !stopping;) {
        lock.unlock();
        std::string name;
        const auto result = copy(*job, name, &cancel);
        lock.lock();
        if (!result) {
          ++job;
          continue;
        }
        Job done = std::move(*job);
        job = waiting.erase(job);
        // A move made is told even at a stop, so that it is said and recorded.
        if (stopping && (done.kind == Kind::whole || !moved(*result))) return;
        lock.unlock();
        if (done.kind == Kind::whole) {
          done.whole(moved(*result)              ? Whole::whole
                     : result->error() == ENOENT ? Whole::gone
                     : result->error() == EBUSY  ? Whole::still_written
                                                 : Whole::whole);
        } else {
          done.done(*result, name);
        }
        lock.lock();
      }
    }
  }
};

CopyLane::CopyLane() : state_(std::make_unique<State>()) {}

CopyLane::~CopyLane() { stop(); }

void CopyLane::State::add(Job job) {
  std::lock_guard lock(mutex);
  added.push_back(std::move(job));
  if (!thread.joinable()) thread = start_quiet_thread([this] { run(); });
  added_one.notify_one();
}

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
  const auto now = std::chrono::steady_clock::now();
  job.due = now + delay;
  if (bound) job.bound = now + delay + *bound;
  state_->add(std::move(job));
}

void CopyLane::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    ::InterlockedExchange(reinterpret_cast<volatile LONG*>(&state_->cancel), TRUE);
  }
  state_->added_one.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
  std::lock_guard lock(state_->mutex);
  state_->added.clear();
  state_->waiting.clear();
  state_->stopping = false;
  state_->cancel = FALSE;
}

}  // namespace tovrel::platform
