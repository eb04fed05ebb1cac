#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/console.hpp"

namespace tovrel::platform {

void write_line(Console stream, std::string_view line) {
  const int fd = stream == Console::out ? STDOUT_FILENO : STDERR_FILENO;
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  const char* at = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t written = ::write(fd, at, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nowhere to write to: the console is gone
    at += written;
    left -= static_cast<std::size_t>(written);
  }
}

std::vector<std::string> command_line(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

// Programs it starts get the default action back (process_posix.cpp).
void keep_going_without_console() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace tovrel::platform
