/*
 * Starts child processes for the tests and looks into running ones through /proc. Children are
 * spawned by start_child alone, which shell, run_tovrel and Program build on, and their exit
 * status is collected with waitpid. Program reads its child's two pipes on threads of its own;
 * mutex_ guards the text and flags they share with the test, and changed_ wakes whoever waits for
 * more output. The functions that take a pid read that process's threads, descriptors and
 * counters, and so work on a process however it was started.
 */
#include "support_posix.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tovrel::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = "/tmp/tovrel-test-XXXXXX";
  // mkdtemp writes the name it chose over the X's in this same buffer, so pattern is the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // File systems a test mounted inside go first, innermost first.
  std::vector<std::string> mounts;
  std::istringstream table(read_file("/proc/self/mounts"));
  for (std::string device, point, rest; table >> device >> point && std::getline(table, rest);) {
    if (point.starts_with(path_ + "/")) mounts.push_back(point);
  }
  // In descending order a longer path comes before its own prefix: /tmp/x/a/b is unmounted before
  // /tmp/x/a.
  std::sort(mounts.rbegin(), mounts.rend());
  for (const auto& point : mounts) ::umount2(point.c_str(), MNT_DETACH);
  // Should an unmount have failed, --one-file-system keeps rm from emptying what is still mounted
  // there.
  shell("rm -rf --one-file-system " + shell_quoted(path_));
}

void write_script(const std::string& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

// The command gets the test's own environment and output, so what it prints lands in a
// CaptureStdout that is alive.
int shell(const std::string& command) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  try {
    const int status = wait_child(
        start_child({{"/bin/sh", "-c", command}, environment, STDOUT_FILENO, STDERR_FILENO}));
    // A status from 128 up means a signal ended the shell, or the shell reports that one ended its
    // command; both give -1, as a failed start does.
    return status < 128 ? status : -1;
  } catch (const std::runtime_error&) {
    return -1;
  }
}

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped within single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

CaptureStdout::CaptureStdout() {
  char pattern[] = "/tmp/tovrel-stdout-XXXXXX";
  int fd = ::mkstemp(pattern);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  file_ = pattern;
  // This second descriptor keeps the real stdout open; the dup2 below would otherwise drop it, and
  // the destructor would have nothing to put back.
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
}

CaptureStdout::~CaptureStdout() {
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  ::unlink(file_.c_str());
}

pid_t start_child(const ChildStart& how) {
  // posix_spawn takes pointers to writable strings, so the arguments and environment are copied.
  // The pointers lead into these copies, which must neither change nor go away before the spawn.
  std::vector<std::string> args = how.argv;
  std::vector<std::string> environment = how.environment;
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (auto& entry : environment) env.push_back(entry.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // With a log, stderr is made a copy of stdout, so both share one open file and `out` and `err`
  // are not looked at.
  if (!how.log.empty()) {
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, how.log.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    for (const auto& [from, to] : {std::pair{how.out, STDOUT_FILENO}, {how.err, STDERR_FILENO}}) {
      if (from >= 0) {
        ::posix_spawn_file_actions_adddup2(&actions, from, to);
      } else {
        ::posix_spawn_file_actions_addopen(&actions, to, "/dev/null", O_WRONLY, 0);
      }
    }
  }
  // The copy made by dup2 stays open across exec, even where pass_fd itself is marked
  // close-on-exec.
  if (how.pass_fd >= 0) ::posix_spawn_file_actions_adddup2(&actions, how.pass_fd, 3);
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  // A child inherits the signal mask of the thread that starts it; the empty set makes its signals
  // independent of what the test blocks.
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (how.own_group) {
    ::posix_spawnattr_setpgroup(&attributes, 0);
    // The group id 0 set above stands for the child's own pid, so it leads a new group.
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  ::posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = -1;
  const int error =
      how.search_path
          ? ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), env.data())
          : ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), env.data());
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno.
  if (error != 0) throw std::runtime_error("cannot start " + how.argv.front());
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  // A signal handled in the test may interrupt the wait; the child is still to be collected, so it
  // is tried again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {
// A test's program asks no malware scanner unless the test names one: the
// machine's own clamd.conf (and whether its clamd runs) is no part of it.
std::vector<std::string> program_environment(const std::map<std::string, std::string>& given) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : given) entries.push_back(name + "=" + value);
  if (!given.contains("TOVREL_CLAMD_CONF")) {
    entries.emplace_back("TOVREL_CLAMD_CONF=/nonexistent/clamd.conf");
  }
  return entries;
}
}  // namespace

Ran run_tovrel(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& environment,
               std::chrono::milliseconds limit, const std::vector<std::string>& run_as) {
  int out[2];
  int err[2];
  // Close-on-exec keeps these four ends out of the child, which gets only the copies that
  // start_child makes. A stray write end would keep the readers from seeing end of file.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> command = run_as;
  command.push_back(kTovrelBinary);
  command.insert(command.end(), args.begin(), args.end());
  pid_t pid = -1;
  int error = 0;
  try {
    pid = start_child({command, program_environment(environment), out[1], err[1]});
  } catch (const std::runtime_error&) {
    // The throw is put off until the threads are joined: with no child, closing the write ends
    // below lets both drains end at once.
    error = 1;
  }
  ::close(out[1]);
  ::close(err[1]);
  Ran ran;
  // Reads until end of file, which comes once nobody holds the write end any more, tools started
  // by the program included.
  auto drain = [](int fd, std::string& into) {
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      into.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
  };
  std::mutex mutex;
  std::condition_variable ended;
  bool over = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // A wait that ends with `over` still false has run into the limit. The kill closes the
    // program's ends of the pipes, on which the drains wait.
    if (!ended.wait_for(lock, limit, [&] { return over; }) && error == 0) ::kill(pid, SIGKILL);
  });
  // Both streams are read at the same time. Read one after the other, a program that fills the
  // second pipe would block, and the first would not end.
  std::thread errors([&] { drain(err[0], ran.err); });
  drain(out[0], ran.out);
  errors.join();
  {
    std::lock_guard lock(mutex);
    over = true;
  }
  ended.notify_all();
  watchdog.join();
  if (error != 0) throw std::runtime_error("cannot start " + command.front());
  // Collected only after the watchdog is joined: until then the pid stays with this child, even an
  // ended one, so a late kill cannot hit another process.
  ran.status = wait_child(pid);
  return ran;
}

Program::Program(const std::map<std::string, std::string>& environment,
                 const std::vector<std::string>& run_as, std::size_t pipe_size) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // The kernel may round the size up, so a test that fills the pipe cannot count on the exact
  // number.
  if (pipe_size > 0 && ::fcntl(out[0], F_SETPIPE_SZ, static_cast<int>(pipe_size)) < 0) {
    throw std::runtime_error("cannot size the pipe");
  }
  std::vector<std::string> command = run_as;
  command.push_back(kTovrelBinary);
  ChildStart how{command, program_environment(environment), out[1], err[1]};
  how.own_group = true;
  // A constructor that throws gets no destructor call, so the pipe ends are closed here before the
  // error goes on.
  try {
    pid_ = start_child(how);
  } catch (const std::runtime_error&) {
    ::close(out[1]);
    ::close(err[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw;
  }
  ::close(out[1]);
  ::close(err[1]);
  // The write ends are closed in this process by now. Left open, they would keep both readers from
  // reaching end of file, and the joins would hang.
  out_reader_ = std::thread([this, fd = out[0]] { pump(fd, true); });
  err_reader_ = std::thread([this, fd = err[0]] { pump(fd, false); });
}

Program::~Program() {
  // Without a status the child has not been collected, so the pid is still its own. wait_exit also
  // releases held output, since a reader asleep in pump could not be joined.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait_exit(10s);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void Program::pump(int fd, bool is_stdout) {
  char buffer[4096];
  for (;;) {
    if (is_stdout) {
      std::unique_lock lock(mutex_);
      // Checked before each read only: a read already under way when hold_output is called still
      // takes up to 4096 bytes.
      changed_.wait(lock, [this] { return !held_; });
    }
    // Read without the lock, so that the test can look at the output while no more comes.
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::lock_guard lock(mutex_);
    (is_stdout ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
    // Counting each piece as it arrives spares line_count a scan of the whole text.
    if (is_stdout) out_lines_ += static_cast<std::size_t>(std::count(buffer, buffer + got, '\n'));
    changed_.notify_all();
    // Looked at after a piece is stored, so close_output takes effect with the next output and
    // that output is kept.
    if (is_stdout && closing_) break;
  }
  ::close(fd);
  if (is_stdout) {
    std::lock_guard lock(mutex_);
    // Set after the descriptor is closed, so once output_closed says true the reading end is
    // really gone. An ordinary end of file sets it too.
    closed_ = true;
    changed_.notify_all();
  }
}

void Program::close_output() {
  std::lock_guard lock(mutex_);
  closing_ = true;
}

bool Program::output_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::vector<std::string> Program::lines() const {
  std::lock_guard lock(mutex_);
  return split_lines(out_);
}

// Counts newlines, so while a line is half written lines() may hold one more than this.
std::size_t Program::line_count() const {
  std::lock_guard lock(mutex_);
  return out_lines_;
}

std::string Program::errors() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool Program::wait_for_line(const std::string& line, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    // Only a whole, finished line matches, wherever it stands: output from before the call counts
    // as well.
    return out_.starts_with(line + "\n") || out_.find("\n" + line + "\n") != std::string::npos;
  });
}

bool Program::wait_for_lines(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count(out_.begin(), out_.end(), '\n')) >= count;
  });
}

std::optional<int> Program::wait_exit(std::chrono::milliseconds limit) {
  // A child can be collected once only, so later calls answer from the kept status.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Lets a held reader go on to the end of the pipe; the join below would wait for it in vain.
      // This comes only after the exit, so a program stuck on a full pipe needs release_output
      // from the test first.
      release_output();
      // All it wrote is in once its pipes close (the tools it ran have ended too).
      if (out_reader_.joinable()) out_reader_.join();
      if (err_reader_.joinable()) err_reader_.join();
      return status_;
    }
    // Running out of time changes nothing: the program runs on, and the wait may be repeated.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

void Program::signal(int signal_number) const { ::kill(pid_, signal_number); }

bool Program::pause() const {
  if (::kill(pid_, SIGSTOP) != 0) return false;
  // A stop reaches each thread in its own time: one the kernel has just
  // woken may still read what comes meanwhile.
  const std::string proc = "/proc/" + std::to_string(pid_) + "/task";
  return wait_until([&] {
    for (const auto& task : list_names(proc)) {
      if (!stat_fields(proc + "/" + task + "/stat").starts_with('T')) return false;
    }
    return true;
  });
}

void Program::hold_output() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void Program::release_output() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

bool Program::blocked_writing() const {
  // A thread in a system call shows its number and arguments; standard
  // output is descriptor 1.
  const std::string writing = std::to_string(SYS_write) + " 0x1 ";
  const std::string proc = "/proc/" + std::to_string(pid_) + "/task";
  for (const auto& task : list_names(proc)) {
    // Where write is number 1, as on x86-64, the line looked for starts with "1 0x1 "; the space
    // at its end keeps descriptor 0x10 from matching.
    if (read_file(proc + "/" + task + "/syscall").starts_with(writing)) return true;
  }
  return false;
}

bool Program::wait_until_watching(const std::string& folder,
                                  std::chrono::milliseconds limit) const {
  return wait_until([&] { return watching(pid_, folder); }, limit);
}

bool watching(pid_t pid, const std::string& folder) {
  // The polling monitor's reader starts once the first reading is done.
  if (kPollMonitor) return thread_waits(pid, kReaderThread) >= 0;
  return has_inotify_watch(pid, folder);
}

bool has_inotify_watch(pid_t pid, const std::string& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return false;
  // By inode and device: two file systems (two tmpfs mounts) have inodes of
  // the same number. The kernel writes the device as it keeps it, the
  // major number above 20 bits of minor.
  std::ostringstream wanted;
  // Device 8:1 gives (8 << 20) | 1, written as sdev:800001. The spaces around the fields keep a
  // number from matching the start of a longer one.
  wanted << " ino:" << std::hex << info.st_ino << " sdev:"
         << ((static_cast<unsigned long>(major(info.st_dev)) << 20) | minor(info.st_dev)) << " ";
  const std::string proc = "/proc/" + std::to_string(pid);
  for (const auto& fd : list_names(proc + "/fd")) {
    char target[64] = {};
    // readlink adds no ending zero; the zeroed buffer, filled to one byte less than its size,
    // supplies it.
    if (::readlink((proc + "/fd/" + fd).c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::string(target) != "anon_inode:inotify") continue;
    if (read_file(proc + "/fdinfo/" + fd).find(wanted.str()) != std::string::npos) return true;
  }
  return false;
}

bool reader_caught_up(pid_t pid) {
  if (kPollMonitor) {
    // The reader sleeps once after each pass; after two sleeps a whole pass
    // has begun since now.
    const long waits = thread_waits(pid, kReaderThread);
    // Without a reader thread the count is -1, and there is nothing to wait for.
    return waits >= 0 &&
           wait_until([&] { return thread_waits(pid, kReaderThread) >= waits + 2; }, 5s);
  }
  const std::string proc = "/proc/" + std::to_string(pid);
  // Stays false if the process has no inotify descriptor, so one whose monitor has not started is
  // not caught up.
  bool drained = false;
  for (const auto& name : list_names(proc + "/fd")) {
    char target[64] = {};
    if (::readlink((proc + "/fd/" + name).c_str(), target, sizeof target - 1) <= 0 ||
        std::string(target) != "anon_inode:inotify") {
      continue;
    }
    // A copy of the process's own descriptor shows its unread queue.
    int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) return false;
    // The copy refers to the same open inotify queue, so asking it for its size takes no event
    // away. The kernel may refuse the copy, which counts as not caught up.
    int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, process, std::stoi(name), 0));
    ::close(process);
    if (copy < 0) return false;
    int pending = -1;
    drained = ::ioctl(copy, FIONREAD, &pending) == 0 && pending == 0;
    ::close(copy);
  }
  // An empty queue is not enough, since the reader may still be working on events it has taken; it
  // must also be asleep in poll.
  if (!drained) return false;
  // One of the pair is back waiting for the kernel's news.
  for (const auto& task : list_names(proc + "/task")) {
    const std::string at = proc + "/task/" + task;
    if (read_file(at + "/comm") == std::string(kReaderThread) + "\n" &&
        read_file(at + "/wchan").find("poll") != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool has_open_file_in(pid_t pid, const std::string& folder) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& fd : list_names(fds)) {
    char target[4096] = {};
    if (::readlink((fds + "/" + fd).c_str(), target, sizeof target - 1) <= 0) continue;
    // The slash keeps /a/bc/x from counting for /a/b; files in deeper folders do count.
    if (std::string(target).starts_with(folder + "/")) return true;
  }
  return false;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  const std::string proc = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : list_names(proc)) {
    // The kernel lists a child under the thread that started it, so each thread is asked, not just
    // the main one.
    std::istringstream listed(read_file(proc + "/" + task + "/children"));
    for (pid_t child = 0; listed >> child;) children.push_back(child);
  }
  return children;
}

std::string stat_fields(const std::string& path) {
  const std::string stat = read_file(path);
  // The last ") " ends the name, whatever the name holds: "42 (a) b) S 1" gives "S 1".
  const auto name_end = stat.rfind(") ");
  return name_end == std::string::npos ? std::string() : stat.substr(name_end + 2);
}

long cpu_ticks(pid_t pid) {
  // Fields 14 and 15 (utime, stime).
  std::istringstream fields(stat_fields("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  // The text starts at field 3, so the eleven reads for 3 to 13 leave utime next. For a process
  // that is gone both numbers stay 0.
  for (int i = 3; i < 14; ++i) fields >> field;
  long user = 0;
  long system = 0;
  fields >> user >> system;
  return user + system;
}

long thread_waits(pid_t pid, const std::string& name) {
  const std::string proc = "/proc/" + std::to_string(pid);
  long waits = -1;
  for (const auto& task : list_names(proc + "/task")) {
    const std::string at = proc + "/task/" + task;
    if (read_file(at + "/comm") != name + "\n") continue;
    std::istringstream status(read_file(at + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) {
        // The max turns the starting -1 into 0 before the first thread is added: threads with 5
        // and 7 waits give 12, not 11. The 24 characters skipped are the label.
        waits = std::max(waits, 0L) + std::stol(line.substr(24));
      }
    }
  }
  return waits;
}

bool settle_unleased(const std::string& path) {
  if (!kPollMonitor) return true;
  // The change time is cut to whole seconds, so a file can look almost a second older than it is:
  // one changed at 10.9 passes at 12.0, after 1.1 seconds. Two seconds on this clock thus mean
  // more than one real second. A missing file is polled until the limit and gives false.
  return wait_until([&] {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 &&
           std::chrono::system_clock::now() -
                   std::chrono::system_clock::from_time_t(info.st_ctim.tv_sec) >=
               std::chrono::seconds(2);
  });
}

}  // namespace tovrel::test
