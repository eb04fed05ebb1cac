#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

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

Spawned spawn_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  SpawnSetup setup;
  pid_t child = 0;
  const int error =
      ::posix_spawnp(&child, args[0], &setup.actions_, &setup.attributes_, args.data(), environ);
  return Spawned{error == 0 ? child : 0, error};
}

// Until it is collected its process id cannot be given to another.
void end_now(std::intptr_t process) { ::kill(static_cast<pid_t>(process), SIGKILL); }

void collect(std::intptr_t process) {
  while (::waitpid(static_cast<pid_t>(process), nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace tovrel::platform
