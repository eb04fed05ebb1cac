#pragma once

// Which mutex guards which member, said so that clang checks it
// (-Wthread-safety): a member read or written without its mutex held, or a
// function called without the lock it requires, is a compile error in the
// build that CI runs with clang. GCC ignores the annotations.
//
// libstdc++'s std::mutex carries no capability attribute, so the guarded
// members name a Mutex of ours, a thin wrapper that does; MutexLock is its
// scoped lock, and waits on a condition variable with the mutex let go
// meanwhile, as std::unique_lock does.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TOVREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TOVREL_THREAD_ANNOTATION(x)
#endif

#define TOVREL_CAPABILITY(name) TOVREL_THREAD_ANNOTATION(capability(name))
#define TOVREL_SCOPED_CAPABILITY TOVREL_THREAD_ANNOTATION(scoped_lockable)
#define TOVREL_GUARDED_BY(mutex) TOVREL_THREAD_ANNOTATION(guarded_by(mutex))
#define TOVREL_PT_GUARDED_BY(mutex) TOVREL_THREAD_ANNOTATION(pt_guarded_by(mutex))
#define TOVREL_REQUIRES(...) TOVREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TOVREL_EXCLUDES(...) TOVREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TOVREL_ACQUIRE(...) TOVREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TOVREL_RELEASE(...) TOVREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TOVREL_TRY_ACQUIRE(...) TOVREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TOVREL_RETURN_CAPABILITY(mutex) TOVREL_THREAD_ANNOTATION(lock_returned(mutex))
#define TOVREL_NO_THREAD_SAFETY_ANALYSIS TOVREL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tovrel::platform {

class TOVREL_CAPABILITY("mutex") Mutex {
 public:
  void lock() TOVREL_ACQUIRE() { mutex_.lock(); }
  void unlock() TOVREL_RELEASE() { mutex_.unlock(); }
  bool try_lock() TOVREL_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// A mutex the thread that holds it may take again (a console group holds
// the console while its lines go out one by one).
class TOVREL_CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() TOVREL_ACQUIRE() { mutex_.lock(); }
  void unlock() TOVREL_RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a Mutex while it lives. The waits let the mutex go until `more` is
// notified (or the time is up) and hold it again before they return; the
// caller tests its condition in a loop around them, so the analysis sees the
// guarded members read with the mutex held (a predicate lambda would be
// analysed as a function of its own, without it).
class TOVREL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) TOVREL_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() TOVREL_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go of the mutex before the scope ends, and takes it again.
  void unlock() TOVREL_RELEASE() { lock_.unlock(); }
  void lock() TOVREL_ACQUIRE() { lock_.lock(); }

  void wait(std::condition_variable& more) { more.wait(lock_); }
  template <typename Clock, typename Duration>
  std::cv_status wait_until(std::condition_variable& more,
                            std::chrono::time_point<Clock, Duration> until) {
    return more.wait_until(lock_, until);
  }
  template <typename Rep, typename Period>
  std::cv_status wait_for(std::condition_variable& more,
                          std::chrono::duration<Rep, Period> length) {
    return more.wait_for(lock_, length);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Holds a RecursiveMutex while it lives.
class TOVREL_SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mutex) TOVREL_ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.lock();
  }
  ~RecursiveMutexLock() TOVREL_RELEASE() { mutex_.unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& mutex_;
};

}  // namespace tovrel::platform
