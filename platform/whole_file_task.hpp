#pragma once

// What the platform's lanes share: a file waited for until it is whole, and
// the step that each takes then, on the waiter's thread.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/beneath.hpp"
#include "platform/result.hpp"
#include "platform/whole_file.hpp"

namespace tovrel::platform {

// No descriptor was free for a look or a step (EMFILE, ENFILE): it is
// tried again later, never failed for that.
inline bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

// A waited-for file as a look found it, nobody writing it: each system's
// own (whole_file_posix.hpp, whole_file_win32.hpp).
struct FoundFile;

// Lets go of what a look holds that would keep others from opening the
// file as they like, or from renaming what leads to it: before a task tells
// anybody the file is whole.
void let_others_in(FoundFile& file);

class WholeFileWaiter::Task {
 public:
  using Clock = std::chrono::steady_clock;

  // What is next for the task after a step of its own.
  enum class Next {
    look,     // the file is looked at now (from before() alone)
    done,     // the task is over, and forgotten
    wait,     // the file is waited for again
    starved,  // no descriptor was free: tried again later, a longer while each time
  };

  // `due`: not looked at before. `bound`: a file still written is waited
  // for no longer once it has passed (a wait for a verdict, which takes a
  // file whose writers the system cannot see as whole sooner).
  // `waits_for_writers`: false, a file still written ends the task at once.
  Task(Place file, Clock::time_point due, Clock::time_point bound, bool waits_for_writers)
      : file_(std::move(file)), due_(due), bound_(bound), waits_for_writers_(waits_for_writers) {}
  virtual ~Task() = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // The steps, each on the waiter's thread. Before each look.
  virtual Next before() { return Next::look; }
  // Nobody writes the file: a regular file is open in `file`; anything else
  // (a link, a FIFO) is whole as it is, and not opened.
  virtual Next whole(FoundFile& file) = 0;
  // The ends that the waiter finds: the file cannot be looked at (ENOENT:
  // it is not there); its path leads to another entry now; it is still
  // written and waited for no longer.
  virtual void failed(const Error& error) = 0;
  virtual void replaced() = 0;
  virtual void still_written() = 0;

  const Place& file() const { return file_; }
  Clock::time_point due() const { return due_; }
  Clock::time_point bound() const { return bound_; }
  bool bounded() const { return bound_ != Clock::time_point::max(); }
  bool waits_for_writers() const { return waits_for_writers_; }

 protected:
  // The waiter is stopping: what is not done by now goes untold, and what
  // is in hand ends soon.
  bool stopping() const { return stop_ != nullptr && stop_->load(); }
  const std::atomic<bool>& stop_flag() const { return *stop_; }

 private:
  friend struct WholeFileWaiter::State;
  Place file_;
  Clock::time_point due_;
  Clock::time_point bound_;
  bool waits_for_writers_;
  const std::atomic<bool>* stop_ = nullptr;  // the waiter's, set once it takes the task in
};

}  // namespace tovrel::platform
