// Tests that change system-wide inotify limits or run as another user; they
// run one at a time, never beside other tests.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "support.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using test::Program;

// Sets a /proc/sys value for as long as it lives.
class Sysctl {
 public:
  Sysctl(const std::string& name, long value) : path_("/proc/sys/fs/inotify/" + name) {
    // Read before the new value goes in, since the destructor writes it back.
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
    // The value waits in the stream's buffer until it is flushed; without this, a write the kernel
    // refuses would not show in the check below.
    out.flush();
    // Records the failure without returning or throwing, so it also works when called from the
    // destructor.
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
  void start(const std::vector<std::string>& run_as = {}) {
    program_ = std::make_unique<Program>(
        std::map<std::string, std::string>{{"HOME", home_},
                                           {"PATH", (dir_ / "bin") + ":/usr/bin:/bin"}},
        run_as);
  }
  // For a start that must fail: status 1, and exactly one line on the error stream that contains
  // `says`.
  void expect_start_up_failure(const std::string& says) {
    auto status = program_->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    const std::string errors = program_->errors();
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_NE(errors.find(says), std::string::npos) << errors;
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
  // An inotify watch covers one folder, not those below it, so Downloads and its twenty folders
  // need 21 watches where 8 are allowed. They exist before the start, so the limit is met during
  // start-up.
  for (int i = 0; i < 20; ++i) test::make_dirs(downloads_ + "/folder" + std::to_string(i));
  Sysctl limit("max_user_watches", 8);
  start();
  expect_start_up_failure("fs.inotify.max_user_watches");
}

TEST_F(TovrelLimits, TheWatchLimitWhileRunningIsSaidOnce) {
  start();
  // Past its start-up (where the limit ends the program): a file is screened.
  ASSERT_TRUE(program_->wait_until_watching(downloads_));
  test::write_file(downloads_ + "/before.txt");
  ASSERT_TRUE(program_->wait_for_line("Dectected New file: " + downloads_ + "/before.txt"));
  // Lowering the limit takes away no watch already held; it only refuses new ones. Downloads
  // therefore stays watched, and after.txt is still reported.
  Sysctl limit("max_user_watches", 1);
  // Five folders are refused a watch, yet the count below must be 1.
  for (int i = 0; i < 5; ++i) test::make_dirs(downloads_ + "/new" + std::to_string(i));
  test::write_file(downloads_ + "/after.txt");
  ASSERT_TRUE(program_->wait_for_line("Dectected New file: " + downloads_ + "/after.txt"));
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
  // setpriv changes user and groups and then runs the program; root would not be stopped by the
  // mode 0700. The "--" ends setpriv's own options.
  start({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
  expect_start_up_failure("permission denied");
}

TEST_F(TovrelLimits, EveryFileOnceAfterTheKernelQueueOverflowed) {
  Sysctl queue("max_queued_events", 32);  // taken when the program opens its inotify instance
  start();
  // Past its start-up: a file is screened.
  ASSERT_TRUE(program_->wait_until_watching(downloads_));
  test::write_file(downloads_ + "/before.txt");
  ASSERT_TRUE(program_->wait_for_line("Dectected New file: " + downloads_ + "/before.txt"));
  // While stopped the program reads no events, so the many made below overflow its queue of 32.
  program_->signal(SIGSTOP);
  std::vector<std::string> files;
  // 40 folders of 5 files and 100 at the top make 300. No inner folder can have a watch yet, as
  // the program is stopped when they are made.
  for (int d = 0; d < 40; ++d) {
    std::string folder = downloads_ + "/d" + std::to_string(d) + "/inner";
    test::make_dirs(folder);
    for (int f = 0; f < 5; ++f) files.push_back(folder + "/f" + std::to_string(f) + ".txt");
  }
  for (int f = 0; f < 100; ++f) files.push_back(downloads_ + "/top" + std::to_string(f) + ".txt");
  for (const auto& file : files) test::write_file(file);
  program_->signal(SIGCONT);
  ASSERT_TRUE(test::wait_until(
      [&] {
        // before.txt already has its line, so only a count above 300 can mean that the others are
        // all told.
        return count_lines_starting("Dectected New file: ") > static_cast<long>(files.size());
      },
      30s));
  // With the queue whole again reports come in order: once the marker's line
  // is there, any late duplicate would be too.
  test::write_file(downloads_ + "/marker.txt");
  ASSERT_TRUE(program_->wait_for_line("Dectected New file: " + downloads_ + "/marker.txt"));
  for (const auto& file : files) {
    // Counting by prefix is exact here because each path ends in ".txt": "top1.txt" does not begin
    // "top10.txt".
    EXPECT_EQ(count_lines_starting("Dectected New file: " + file), 1) << file;
  }
  // The two more are before.txt and marker.txt: 302 lines in all.
  EXPECT_EQ(count_lines_starting("Dectected New file: "), static_cast<long>(files.size()) + 2);
}

}  // namespace
}  // namespace tovrel
