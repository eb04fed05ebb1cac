// Tests that change system-wide inotify limits, run as another user, or load
// the machine with thousands of files; they run one at a time, never beside
// other tests.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <vector>

#include "core/verdict_texts.hpp"
#include "platform/beneath.hpp"
#include "platform/fd.hpp"
#include "platform/whole_file.hpp"
#include "support.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using test::Program;

// Sets a /proc/sys value for as long as it lives.
class Sysctl {
 public:
  Sysctl(const std::string& name, long value) : path_("/proc/sys/fs/inotify/" + name) {
    saved_ = test::read_file(path_);
    set(std::to_string(value));
  }
  ~Sysctl() { set(saved_); }
  Sysctl(const Sysctl&) = delete;
  Sysctl& operator=(const Sysctl&) = delete;

 private:
  void set(const std::string& value) {
    std::ofstream out(path_);
    out << value;
    out.flush();
    if (!out) ADD_FAILURE() << "cannot write " << path_ << " (needs root)";
  }
  std::string path_;
  std::string saved_;
};

class TovrelLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_dirs(downloads_);
    test::make_dirs(dir_ / "bin");
    test::write_script(dir_ / "bin/notify-send", "exit 0");
  }
  // Each alert then costs an error line instead of a process start: the
  // kernel's side is under test, not the notifier's.
  void without_notifier() { ::unlink((dir_ / "bin/notify-send").c_str()); }
  void start(const std::vector<std::string>& run_as = {}) {
    program_ = std::make_unique<Program>(
        std::map<std::string, std::string>{{"HOME", home_}, {"PATH", dir_ / "bin"}}, run_as);
  }
  void expect_start_up_failure(const std::string& says) {
    auto status = program_->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    const std::string errors = program_->errors();
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_NE(errors.find(says), std::string::npos) << errors;
  }
  // How often each path was reported.
  std::map<std::string, int> reported() const {
    std::map<std::string, int> counts;
    for (const auto& line : program_->lines()) {
      if (line.starts_with(kDetected)) ++counts[line.substr(kDetected.size())];
    }
    return counts;
  }
  // Every file reported exactly once, and nothing else but `also`.
  void expect_each_once(const std::vector<std::string>& files,
                        const std::vector<std::string>& also = {}) const {
    auto counts = reported();
    for (const auto& file : files) {
      EXPECT_EQ(counts[file], 1) << file;
      counts.erase(file);
    }
    for (const auto& other : also) counts.erase(other);
    EXPECT_TRUE(counts.empty()) << counts.size() << " other reports, such as "
                                << (counts.empty() ? "" : counts.begin()->first);
  }
  long count_lines_starting(const std::string& prefix) const {
    auto lines = program_->lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.starts_with(prefix); });
  }

  test::TempDir dir_;
  std::string home_ = dir_ / "home";
  std::string downloads_ = home_ + "/Downloads";
  std::unique_ptr<Program> program_;
};

TEST_F(TovrelLimits, TheWatchLimitAtStartUpNamesTheSetting) {
  for (int i = 0; i < 20; ++i) test::make_dirs(downloads_ + "/folder" + std::to_string(i));
  Sysctl limit("max_user_watches", 8);
  start();
  expect_start_up_failure("fs.inotify.max_user_watches");
}

TEST_F(TovrelLimits, FoldersBeyondTheWatchLimitAreSaidOnceAndStillScreened) {
  start();
  // Past its start-up (where the limit ends the program): a file is screened.
  ASSERT_TRUE(program_->wait_until_watching(downloads_));
  test::write_file(downloads_ + "/before.txt");
  ASSERT_TRUE(program_->wait_for_line(detected_line(downloads_ + "/before.txt")));
  std::vector<std::string> files;
  {
    Sysctl limit("max_user_watches", 1);
    for (int i = 0; i < 5; ++i) {
      const std::string folder = downloads_ + "/new" + std::to_string(i);
      files.push_back(folder + "/at-once.txt");
      files.push_back(folder + "/deeper/at-once.sh");
      ASSERT_EQ(test::shell("mkdir -p " + test::shell_quoted(folder + "/deeper") + " && : > " +
                            test::shell_quoted(files[files.size() - 2]) + " && : > " +
                            test::shell_quoted(files.back())),
                0);
    }
    ASSERT_TRUE(test::wait_until([&] { return reported().size() == files.size() + 1; }));
    EXPECT_FALSE(test::has_inotify_watch(program_->pid(), downloads_ + "/new0"));
    // Long after their folders were listed: only a later look finds these.
    files.push_back(downloads_ + "/new0/later.sh");
    files.push_back(downloads_ + "/new3/deeper/later.txt");
    files.push_back(downloads_ + "/new4/late-folder/later.txt");
    test::write_file(files[files.size() - 3]);
    test::write_file(files[files.size() - 2]);
    test::make_dirs(downloads_ + "/new4/late-folder");
    test::write_file(files.back());
    ASSERT_TRUE(test::wait_until([&] { return reported().size() == files.size() + 1; }));
  }
  // With watches to spare again, the folders get theirs.
  ASSERT_TRUE(program_->wait_until_watching(downloads_ + "/new4/late-folder"));
  files.push_back(downloads_ + "/new4/late-folder/watched.txt");
  test::write_file(files.back());
  ASSERT_TRUE(program_->wait_for_line(detected_line(files.back())));
  expect_each_once(files, {downloads_ + "/before.txt"});
  EXPECT_FALSE(test::entry_exists(downloads_ + "/new0/later.sh"));  // held
  EXPECT_EQ(count_lines_starting("Tovrel cannot watch " + downloads_ + "/new"), 1);
  auto lines = program_->lines();
  auto said = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("Tovrel cannot watch");
  });
  ASSERT_NE(said, lines.end());
  EXPECT_NE(said->find("fs.inotify.max_user_watches"), std::string::npos) << *said;
}

TEST_F(TovrelLimits, ADownloadsFolderTheUserMayNotReadEndsWithStatusOne) {
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(downloads_.c_str(), 0700);  // root's; the program runs as nobody
  // Its own state folder, where its lock is: the failure is the only word.
  const std::string state = home_ + "/.local/state/tovrel";
  test::make_dirs(state);
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::chown(state.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  start({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
  expect_start_up_failure("permission denied");
}

TEST_F(TovrelLimits, EveryFileOnceAfterTheKernelQueueOverflowed) {
  without_notifier();
  // Taken when the program opens its inotify instance: a queue this short
  // overflows with a few hundred files as surely as with thousands, and the
  // tree read again is as new to the index.
  Sysctl queue("max_queued_events", 16);
  start();
  // Past its start-up: a file is screened.
  ASSERT_TRUE(program_->wait_until_watching(downloads_));
  test::write_file(downloads_ + "/before.txt");
  ASSERT_TRUE(program_->wait_for_line(detected_line(downloads_ + "/before.txt")));
  ASSERT_TRUE(program_->pause());
  // Far more events than the kernel keeps for a stopped reader, half of
  // them in new nested folders; fewer under a sanitizer, which proves the
  // same more slowly.
  const int folders = test::kSanitized ? 20 : 100;
  const int per_folder = 10;
  std::vector<std::string> files;
  for (int d = 0; d < folders; ++d) {
    std::string folder = downloads_ + "/d" + std::to_string(d) + "/inner";
    test::make_dirs(folder);
    for (int f = 0; f < per_folder; ++f) {
      files.push_back(folder + "/f" + std::to_string(f) + ".txt");
    }
  }
  for (int f = 0; f < folders * per_folder; ++f) {
    files.push_back(downloads_ + "/top" + std::to_string(f) + ".txt");
  }
  for (const auto& file : files) test::write_file(file, "");
  program_->signal(SIGCONT);
  // Bounds against a hang, not speed goals.
  ASSERT_TRUE(test::wait_until([&] { return reported().size() == files.size() + 1; }, 300s));
  // Reports come in order: once the marker's line is there, any late
  // duplicate would be too.
  test::write_file(downloads_ + "/marker.txt");
  ASSERT_TRUE(program_->wait_for_line(detected_line(downloads_ + "/marker.txt"), 120s));
  expect_each_once(files, {downloads_ + "/before.txt", downloads_ + "/marker.txt"});
}

// Notifiers that do not return while a flag file is there hold nothing back:
// every file is handled meanwhile, and only a few notifiers are started.
TEST_F(TovrelLimits, StuckNotifiersHoldNothingBackAndLoseNothing) {
  const std::string stuck = dir_ / "stuck";
  const std::string runs = dir_ / "runs";
  test::write_script(dir_ / "bin/notify-send",
                     "echo >> " + test::shell_quoted(runs) + "\ni=0\nwhile [ -e " +
                         test::shell_quoted(stuck) +
                         " ] && [ $i -lt 6000 ]; do /bin/sleep 0.05; i=$((i+1)); done");
  start();
  ASSERT_TRUE(program_->wait_until_watching(downloads_));
  test::write_file(stuck);
  std::vector<std::string> files;
  for (int f = 0; f < 5000; ++f) files.push_back(downloads_ + "/f" + std::to_string(f) + ".txt");
  for (const auto& file : files) test::write_file(file, "x");
  // Three lines for each file, after those of the start.
  ASSERT_TRUE(program_->wait_for_lines(test::kStartLines + 3 * files.size(), 180s));
  expect_each_once(files);
  // The start-up alert's, and the few under way at once.
  EXPECT_LE(test::split_lines(test::read_file(runs)).size(), 4u);
  ::unlink(stuck.c_str());
  program_->signal(SIGINT);
  EXPECT_EQ(program_->wait_exit(10s), 0);
}

// The waiter's own queue of news overflows (a queue of 16 events, a hundred
// writers closing at once): the closes it dropped are no loss, every wait
// still ends with its file whole. It waited for ever before.
TEST_F(TovrelLimits, EveryWaitForAWholeFileEndsAfterItsNewsOverflowed) {
  constexpr int kWaiting = 100;
  const Sysctl queue("max_queued_events", 16);
  platform::WholeFileWaiter waiter;
  auto root = platform::Folder::open(downloads_);
  ASSERT_TRUE(root);
  std::vector<platform::UniqueFd> writers;
  std::atomic<int> whole{0};
  for (int i = 0; i < kWaiting; ++i) {
    const std::string name = "w" + std::to_string(i) + ".run";
    writers.emplace_back(
        ::open((downloads_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(writers.back());
    ASSERT_EQ(::write(writers.back().get(), "w", 1), 1);
    waiter.when_whole(platform::Place{*root, name}, [&](platform::Whole became) {
      if (became == platform::Whole::whole) ++whole;
    });
  }
  // Each waits for its writer, watched by the waiter, before they close.
  ASSERT_TRUE(test::wait_until(
      [&] {
        return test::has_inotify_watch(::getpid(),
                                       downloads_ + "/w" + std::to_string(kWaiting - 1) + ".run");
      },
      60s));
  EXPECT_EQ(whole, 0);
  writers.clear();
  EXPECT_TRUE(test::wait_until([&] { return whole == kWaiting; }, 60s)) << whole << " whole";
  waiter.stop();
}

}  // namespace
}  // namespace tovrel
