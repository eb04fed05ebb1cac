#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace tovrel::test {

// An executable shell script, for stand-in tools on PATH.
void write_script(const std::string& path, const std::string& body);
// Runs `command` through /bin/sh; the exit status.
int shell(const std::string& command);
// Single-quotes a path for the shell commands tests run.
std::string shell_quoted(const std::string& text);

// Built with the monitor that reads the tree again on an interval, not inotify.
extern const bool kPollMonitor;
// The program under test, built with that monitor.
extern const char* const kTovrelBinary;
// Built with a sanitizer: every step is several times slower, so loads that
// prove something at any size are made smaller.
extern const bool kSanitized;
// The name of the threads that read what changed (inotify's pair takes turns
// reading; their waits are counted together).
extern const char* const kReaderThread;

// Where no lease says who writes a file (the polling build, for systems
// without one), a file changed within the last second is taken to be still
// written, and is not released, deleted or purged: a test's own held files
// wait so long there. Whether it came to that.
bool settle_unleased(const std::string& path);

// Whether process `pid` holds an inotify watch on `folder`.
bool has_inotify_watch(pid_t pid, const std::string& folder);
// Whether the monitor in process `pid` has started on `folder`: anything
// made there from now on is reported.
bool watching(pid_t pid, const std::string& folder);

// True when the monitor in process `pid` has taken in whatever was done
// before: its reader has read every queued kernel event and is back waiting
// in poll(), or (polling) a whole pass has run since.
bool reader_caught_up(pid_t pid);

// Whether process `pid` has a file in `folder` open (one without a name yet
// too, as O_TMPFILE makes).
bool has_open_file_in(pid_t pid, const std::string& folder);

// The processes that process `pid` started and has not collected yet.
std::vector<pid_t> children_of(pid_t pid);

// The CPU time process `pid` has used so far, in clock ticks.
long cpu_ticks(pid_t pid);

// The fields of a /proc stat file from the state on: they follow the
// command's name, which may hold spaces and parentheses. Empty once the
// process is gone.
std::string stat_fields(const std::string& path);

// Voluntary context switches of the threads named `name` in process `pid`
// so far (each is a wait that ended), or -1 if there is no such thread.
long thread_waits(pid_t pid, const std::string& name);

// How a test starts a child, the one way it does: exactly these arguments
// and this environment ("NAME=value" entries), no signal blocked, its
// standard input from /dev/null and its output where `out` and `err` lead
// (-1: /dev/null), or both appended to `log`; `pass_fd`, when given, becomes
// its descriptor 3. `own_group` gives it a process group of its own, as a
// program started from a terminal has; `search_path` looks for argv[0] on
// the PATH the environment gives.
struct ChildStart {
  ChildStart() = default;
  ChildStart(std::vector<std::string> args, std::vector<std::string> env, int to_out = -1,
             int to_err = -1)
      : argv(std::move(args)), environment(std::move(env)), out(to_out), err(to_err) {}
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  int out = -1;
  int err = -1;
  std::string log;
  int pass_fd = -1;
  bool own_group = false;
  bool search_path = false;
};
// The child's pid; throws std::runtime_error when it cannot be started.
pid_t start_child(const ChildStart& how);
// Waits for `pid` to end: its exit status, or 128 and the signal that ended it.
int wait_child(pid_t pid);

// The lines the guard says at start: the two start-up alerts, the line that
// names the watched folder, and the one that names its malware scanner (or
// says there is none).
inline constexpr std::size_t kStartLines = 4;

// The real tovrel binary run with `args` and exactly `environment`, to its
// end: its exit status and what it wrote on each stream. One still running
// after `limit` is killed (its status is then 128 + SIGKILL). `run_as`, when
// given, is a command that runs the binary, as for Program below.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};
Ran run_tovrel(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& environment,
               std::chrono::milliseconds limit = 60s, const std::vector<std::string>& run_as = {});

// The real tovrel binary, started with exactly `environment`.
class Program {
 public:
  // `run_as`, when given, is a command that runs the binary, such as
  // setpriv with another user's ids; `pipe_size`, when given, the size of
  // the pipe that is its standard output.
  explicit Program(const std::map<std::string, std::string>& environment,
                   const std::vector<std::string>& run_as = {}, std::size_t pipe_size = 0);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  std::vector<std::string> lines() const;  // standard output so far
  std::size_t line_count() const;          // how many lines that is, cheaply
  std::string errors() const;              // standard error so far
  bool wait_for_line(const std::string& line, std::chrono::milliseconds limit = 10s) const;
  bool wait_for_lines(std::size_t count, std::chrono::milliseconds limit = 10s) const;
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s);
  void signal(int signal_number) const;
  // Stops it (SIGSTOP) and waits until every one of its threads has stopped.
  bool pause() const;
  // Waits until the program holds an inotify watch on `folder`.
  bool wait_until_watching(const std::string& folder, std::chrono::milliseconds limit = 10s) const;
  pid_t pid() const { return pid_; }
  // Stops reading its standard output, as a console that is slow to read
  // does, and goes on again: once the pipe is full, the program's next line
  // waits, and with it the thread that writes it.
  void hold_output();
  void release_output();
  // Whether one of its threads waits to write to its standard output.
  bool blocked_writing() const;
  // Closes the reading end of its standard output once the next output is
  // read, as a reader that goes away does (`tovrel | head`).
  void close_output();
  bool output_closed() const;

 private:
  void pump(int fd, bool is_stdout);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string out_;
  std::size_t out_lines_ = 0;
  std::string err_;
  bool held_ = false;
  bool closing_ = false;
  bool closed_ = false;
  std::thread out_reader_;
  std::thread err_reader_;
};

}  // namespace tovrel::test
