#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace tovrel {

// One line on the console (standard output).
void console_line(std::string_view line);

// Keeps one file's lines together on the console while it lives: a line that
// another thread writes meanwhile comes before them or after them.
class ConsoleGroup {
 public:
  ConsoleGroup();

 private:
  std::unique_lock<std::recursive_mutex> lock_;
};

// "[ALERT] " and the message; later lines of the message follow as they are.
void log_alerts(const std::string& message);

// How an error is shown: "[Errno 2] No such file or directory: 'a' -> 'b'".
std::string error_description(int error, std::string_view path = {},
                              std::string_view other_path = {});

}  // namespace tovrel
