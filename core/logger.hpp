#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace tovrel {

// Where the guard's lines go, one whole line at a time: standard output,
// or what a test puts in its place.
class Console {
 public:
  virtual ~Console() = default;
  // One line; a line that another thread writes meanwhile comes before it or
  // after it, never inside it.
  void line(std::string_view text) {
    std::lock_guard lock(mutex_);
    put(text);
  }

 protected:
  virtual void put(std::string_view text) = 0;

 private:
  friend class ConsoleGroup;
  std::recursive_mutex mutex_;
};

// Keeps one file's lines together on the console while it lives: a line that
// another thread writes meanwhile comes before them or after them.
class ConsoleGroup {
 public:
  explicit ConsoleGroup(Console& console) : lock_(console.mutex_) {}

 private:
  std::unique_lock<std::recursive_mutex> lock_;
};

// The program's standard output.
class StandardOutput final : public Console {
 protected:
  void put(std::string_view text) override;
};

// "[ALERT] " and the message; later lines of the message follow as they are.
void log_alerts(Console& console, const std::string& message);

// How an error is shown: "[Errno 2] No such file or directory: 'a' -> 'b'".
std::string error_description(int error, std::string_view path = {},
                              std::string_view other_path = {});

}  // namespace tovrel
