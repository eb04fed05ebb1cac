#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/console.hpp"

namespace tovrel::platform {

Status write_line(StandardStream stream, std::string_view line) {
  const int fd = stream == StandardStream::out ? STDOUT_FILENO : STDERR_FILENO;
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  const char* at = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t written = ::write(fd, at, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return Error{written < 0 ? errno : EIO, {}};  // nowhere to write to
    at += written;
    left -= static_cast<std::size_t>(written);
  }
  return {};
}

std::vector<std::string> command_line(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void keep_going_without_console() {
  // Started with a standard stream closed, the next file opened would take
  // its number, and the console's lines would land in it (a held copy, the
  // record): the null device takes it first.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    }
  }
  // Programs it starts get the default action back (process_posix.cpp).
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace tovrel::platform
