#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/process_system.hpp"

extern char** environ;

namespace tovrel::platform {

namespace {
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawnattr_init(&attributes_);
    // The caller may block the interrupt for its own wait, and ignores a
    // closed console; the tool must start with every signal as a fresh
    // program has it.
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGHUP, SIGIO})
      sigaddset(&defaults, signal);
    ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attributes_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};
}  // namespace

Result<Spawned> spawn_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  SpawnSetup setup;
  // Its standard error into a pipe that is read once it has ended: its
  // writes never wait (what does not fit is dropped).
  int said[2] = {-1, -1};
  if (::pipe2(said, O_CLOEXEC) == 0) {
    ::fcntl(said[1], F_SETFL, O_NONBLOCK);
    ::posix_spawn_file_actions_adddup2(&setup.actions_, said[1], STDERR_FILENO);
  }
  pid_t child = 0;
  const int error =
      ::posix_spawnp(&child, args[0], &setup.actions_, &setup.attributes_, args.data(), environ);
  if (said[1] >= 0) ::close(said[1]);
  if (error != 0) {
    if (said[0] >= 0) ::close(said[0]);
    return Error{error, {}};
  }
  return Spawned{child, said[0]};
}

// Until it is collected its process id cannot be given to another.
void end_now(std::intptr_t process) { ::kill(static_cast<pid_t>(process), SIGKILL); }

bool collect(std::intptr_t process) {
  int status = 0;
  while (::waitpid(static_cast<pid_t>(process), &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string take_said(std::intptr_t said) {
  if (said < 0) return {};
  const int fd = static_cast<int>(said);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string text(4096, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t read = ::read(fd, text.data() + got, text.size() - got);
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
  }
  ::close(fd);
  text.resize(got);
  return text;
}

}  // namespace tovrel::platform
