// The copy lane on Windows: one thread copies each file in turn with a copy
// that will not replace (a link is copied as a link), then deletes the
// source. A failed copy leaves nothing behind, and the copy goes again if
// the source cannot. A stop cancels the copy in hand.

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/interrupt.hpp"
#include "platform/move.hpp"
#include "platform/win32.hpp"

namespace tovrel::platform {

namespace {

using Status = MoveResult::Status;

struct Job {
  std::string from;
  CopyLane::Names names;
  CopyLane::Done done;
};

bool taken(DWORD error) { return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; }

MoveResult failed(DWORD error) { return MoveResult{Status::failed, errno_from(error), {}}; }

MoveResult copy(const Job& job, std::string& to, BOOL* cancel) {
  const std::wstring source = widen(job.from);
  const DWORD attributes = ::GetFileAttributesW(source.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return MoveResult{Status::failed, EXDEV, "only files and links can be moved to another volume"};
  }
  for (int n = 0; !(to = job.names(n)).empty(); ++n) {
    const std::wstring target = widen(to);
    if (!::CopyFileExW(source.c_str(), target.c_str(), nullptr, nullptr, cancel,
                       COPY_FILE_FAIL_IF_EXISTS | COPY_FILE_COPY_SYMLINK)) {
      const DWORD error = ::GetLastError();
      if (taken(error)) continue;
      ::DeleteFileW(target.c_str());
      return failed(error);
    }
    if (!::DeleteFileW(source.c_str())) {
      const DWORD error = ::GetLastError();
      ::DeleteFileW(target.c_str());
      return failed(error);
    }
    return MoveResult{Status::moved, 0, {}};
  }
  return MoveResult{Status::taken, 0, {}};
}

}  // namespace

struct CopyLane::State {
  std::mutex mutex;
  std::condition_variable added_one;
  std::deque<Job> added;
  bool stopping = false;
  BOOL cancel = FALSE;  // read by the copy in hand
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      added_one.wait(lock, [this] { return stopping || !added.empty(); });
      if (stopping) return;
      Job job = std::move(added.front());
      added.pop_front();
      lock.unlock();
      std::string to;
      const MoveResult result = copy(job, to, &cancel);
      lock.lock();
      if (stopping) continue;
      lock.unlock();
      job.done(result, to);
      lock.lock();
    }
  }
};

CopyLane::CopyLane() : state_(std::make_unique<State>()) {}

CopyLane::~CopyLane() { stop(); }

void CopyLane::add(std::string from, Names names, Done done) {
  std::lock_guard lock(state_->mutex);
  state_->added.push_back(Job{std::move(from), std::move(names), std::move(done)});
  if (!state_->thread.joinable()) state_->thread = start_quiet_thread([this] { state_->run(); });
  state_->added_one.notify_one();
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
  state_->stopping = false;
  state_->cancel = FALSE;
}

}  // namespace tovrel::platform
