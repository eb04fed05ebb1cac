// The programs alerts start: collected once they end, ended at their limit
// or when the program stops, and never left behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "desktop.hpp"
#include "platform/process.hpp"
#include "support.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;

class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writes down its process id, then becomes a program that never ends.
    test::write_script(script_, "echo $$ > \"$1\"; exec /bin/sleep 3600");
  }
  void TearDown() override { programs_.end(0ms); }
  // Starts the script; the process it became.
  pid_t start_sleeper(const std::string& name, std::chrono::milliseconds limit) {
    const std::string pid_file = dir_ / name;
    EXPECT_TRUE(
        programs_.start({script_, pid_file}, limit, [this](const platform::Ended&) { ++ended_; }));
    pid_t pid = 0;
    EXPECT_TRUE(test::wait_until([&] {
      const std::string text = test::read_file(pid_file);
      return text.ends_with("\n") && (pid = std::stoi(text)) > 0;
    }));
    return pid;
  }

  test::TempDir dir_;
  std::string script_ = dir_ / "sleeper";
  std::atomic<int> ended_{0};
  platform::Programs programs_;
};

TEST_F(Programs, OneThatRunsPastItsLimitIsEndedAndCollected) {
  // Long enough for the script to write down its id on a loaded machine.
  const pid_t pid = start_sleeper("one", 2s);
  ASSERT_TRUE(test::wait_until([&] { return ended_ == 1; }));
  // Collected, not a zombie: no process of that id is left.
  EXPECT_FALSE(test::process_exists(pid));
}

TEST_F(Programs, AtTheEndWhatStillRunsIsEndedAndWaitedFor) {
  const pid_t first = start_sleeper("first", 60s);
  const pid_t second = start_sleeper("second", 60s);
  programs_.end(100ms);
  EXPECT_EQ(ended_, 2);
  EXPECT_FALSE(test::process_exists(first));
  EXPECT_FALSE(test::process_exists(second));
  // And it starts programs again afterwards.
  const pid_t third = start_sleeper("third", 60s);
  EXPECT_TRUE(test::process_exists(third));
}

TEST_F(Programs, OneThatCannotBeStartedSaysWhy) {
  EXPECT_EQ(
      programs_.start({"no-such-tool-anywhere"}, 1s, [this](const platform::Ended&) { ++ended_; })
          .error(),
      ENOENT);
  programs_.end(1s);
  EXPECT_EQ(ended_, 0);
}

// What a program says on its standard error comes back with how it ended,
// not onto ours; one that writes more than is kept never waits on us.
TEST_F(Programs, HowItEndedAndWhatItSaid) {
  struct Case {
    const char* script;
    bool failed;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"exit 0", false, ""},
      {"echo warning >&2; exit 0", false, "warning\n"},
      {"echo 'no daemon' >&2; exit 1", true, "no daemon\n"},
      {"kill -TRAP $$", true, ""},
      {"head -c 200000 /dev/zero | tr '\\0' x >&2; exit 3", true, std::string(4096, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string script = dir_ / "tool";
    test::write_script(script, c.script);
    std::mutex mutex;
    std::optional<platform::Ended> how;
    ASSERT_TRUE(programs_.start({script}, 10s, [&](const platform::Ended& ended) {
      std::lock_guard lock(mutex);
      how = ended;
    }));
    programs_.end(10s);
    std::lock_guard lock(mutex);
    ASSERT_TRUE(how.has_value());
    EXPECT_EQ(how->failed, c.failed);
    EXPECT_EQ(how->said, c.said);
  }
}

}  // namespace
}  // namespace tovrel
