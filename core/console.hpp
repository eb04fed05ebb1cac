#pragma once

#include <string_view>

#include "platform/thread_safety.hpp"

namespace tovrel {

// Where the guard's lines go, one whole line at a time: standard output,
// or what a test puts in its place. Any thread may write to it: the delivery
// thread, the lanes' threads, the record's and the scanner's.
class Console {
 public:
  virtual ~Console() = default;
  // One line; a line that another thread writes meanwhile comes before it or
  // after it, never inside it.
  void line(std::string_view text) {
    platform::RecursiveMutexLock lock(mutex_);
    put(text);
  }

 protected:
  // Writes one line; called with the console held, one line at a time.
  virtual void put(std::string_view text) TOVREL_REQUIRES(mutex_) = 0;

 private:
  friend class ConsoleGroup;
  // Held while a line goes out, and while a group of lines does: it guards
  // no member, but the order of the lines on the console. Recursive, so that
  // a thread that holds a group may write its lines one by one.
  platform::RecursiveMutex mutex_;
};

// Keeps one file's lines together on the console while it lives: a line that
// another thread writes meanwhile comes before them or after them.
class TOVREL_SCOPED_CAPABILITY ConsoleGroup {
 public:
  explicit ConsoleGroup(Console& console) TOVREL_ACQUIRE(console.mutex_) : mutex_(console.mutex_) {
    mutex_.lock();
  }
  ~ConsoleGroup() TOVREL_RELEASE() { mutex_.unlock(); }
  ConsoleGroup(const ConsoleGroup&) = delete;
  ConsoleGroup& operator=(const ConsoleGroup&) = delete;

 private:
  platform::RecursiveMutex& mutex_;
};

// The program's standard output.
class StandardOutput final : public Console {
 protected:
  void put(std::string_view text) override;
};

}  // namespace tovrel
