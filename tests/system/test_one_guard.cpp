// One guard at a time, whatever happens to its lock file while it runs:
// removed, replaced (by a file of another user's too), held by another
// user's guard, in a state folder the guard cannot write. Each with two real
// guards and `tovrel status`, as the user they run as.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include "program_fixture.hpp"
#include "support.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                            "--clear-groups", "--"};

class OneGuard : public test::Tovrel {
 protected:
  std::map<std::string, std::string> environment() const {
    return {{"HOME", home_}, {"PATH", dir_ / "bin"}, {"TOOL_LOG", log_}};
  }
  // The program run to its end with `args`, as `run_as`; a guard that is
  // not refused is ended after a while (its status is then 128 + SIGKILL).
  test::Ran tovrel(const std::vector<std::string>& args,
                   const std::vector<std::string>& run_as = {}) const {
    return test::run_tovrel(args, environment(), 10s, run_as);
  }
  // Everything in the test's folder nobody's, as in a home of nobody's own;
  // the stand-in notify-send's log too, which a guard of root's writes in.
  void all_nobodys() {
    test::write_file(log_, "");
    test::write_file(log_ + ".fds", "");
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(test::shell("chown -R nobody:nogroup " + test::shell_quoted(dir_.path())), 0);
  }
  static void chown_to(const std::string& path, const char* user) {
    const passwd* account = ::getpwnam(user);
    ASSERT_NE(account, nullptr);
    ASSERT_EQ(::chown(path.c_str(), account->pw_uid, account->pw_gid), 0);
  }
  std::size_t count_of(const test::Program& program, const std::string& line) const {
    const auto lines = program.lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  std::string running(const test::Program& program) const {
    return "Tovrel is running: process " + std::to_string(program.pid()) + ", since ";
  }
  std::string refused(const test::Program& program) const {
    return "Tovrel is running already: process " + std::to_string(program.pid()) + ", since ";
  }

  std::string state_ = home_ + "/.local/state/tovrel";
  std::string lock_ = state_ + "/guard.lock";
};

// The tests of OneGuard that only root can run: they mount a file system of
// their own or act as another user.
class OneGuardAsRoot : public OneGuard {};

// A lock file removed or replaced while the guard runs is taken again at
// once, and said once: a second guard is refused and `status` finds the
// first. A file of another user's in its place, which nobody holds, is
// removed for it.
TEST_F(OneGuardAsRoot, ALockFileRemovedOrReplacedIsTakenAgain) {
  all_nobodys();
  const std::string taken_again = "Tovrel's lock " + lock_ +
                                  " was removed or replaced: Tovrel took it again, so that a "
                                  "second Tovrel is refused.";
  const std::string other = dir_ / "other";
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"removed", [&] { ASSERT_TRUE(std::filesystem::remove(lock_)); }},
      {"replaced by a file of the user's",
       [&] {
         test::write_file(other, "not a guard's");
         chown_to(other, "nobody");
         ASSERT_EQ(::rename(other.c_str(), lock_.c_str()), 0);
       }},
      {"replaced by a file of another user's, which nobody may open",
       [&] {
         test::write_file(other, "not a guard's");
         chown_to(other, "daemon");
         ASSERT_EQ(::chmod(other.c_str(), 0600), 0);
         ASSERT_EQ(::rename(other.c_str(), lock_.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_and_wait_until_watching(kAsNobody);
    ASSERT_TRUE(test::entry_exists(lock_));
    c.change();
    ASSERT_TRUE(program_->wait_for_line(taken_again));
    struct stat info {};
    ASSERT_EQ(::stat(lock_.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::getpwnam("nobody")->pw_uid);

    const auto second = tovrel({}, kAsNobody);
    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(second.err.starts_with(refused(*program_))) << second.err;
    const auto status = tovrel({"status"}, kAsNobody);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_TRUE(status.out.starts_with(running(*program_))) << status.out;

    EXPECT_EQ(interrupt(), 0);
    EXPECT_EQ(count_of(*program_, taken_again), 1u);
    EXPECT_EQ(program_->errors(), "");
  }
}

// A lock file this user cannot open, held by another user's guard (root's,
// started with this home), is left to it: the user's guard is refused and
// says by whom, and `status` says one runs. Once that guard has ended, the
// file is known to be nobody's lock, and the user's guard takes its place.
TEST_F(OneGuardAsRoot, ALockHeldByAnotherUsersGuardIsLeftToIt) {
  all_nobodys();
  test::make_dirs(state_);
  chown_to(home_ + "/.local", "nobody");
  chown_to(home_ + "/.local/state", "nobody");
  chown_to(state_, "nobody");
  start_and_wait_until_watching();  // as root
  struct stat info {};
  ASSERT_EQ(::stat(lock_.c_str(), &info), 0);
  ASSERT_EQ(info.st_uid, 0u);
  ASSERT_EQ(info.st_mode & 0777, 0600u);
  const std::string pid = std::to_string(program_->pid());

  const auto second = tovrel({}, kAsNobody);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Tovrel is running already: process " + pid + ", holding " + lock_ +
                            ", which this user cannot read. One runs at a time; 'tovrel status' "
                            "tells of it.\n");
  ASSERT_EQ(::stat(lock_.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);  // still root's: not removed
  const auto status = tovrel({"status"}, kAsNobody);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("Tovrel is running: process " + pid + ", holding " + lock_ +
                                     ", which this user cannot read.\n"))
      << status.out;

  EXPECT_EQ(interrupt(), 0);
  EXPECT_EQ(tovrel({"status"}, kAsNobody).status, 3);
  start_and_wait_until_watching(kAsNobody);
  ASSERT_EQ(::stat(lock_.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::getpwnam("nobody")->pw_uid);
  EXPECT_TRUE(tovrel({"status"}, kAsNobody).out.starts_with(running(*program_)));
  EXPECT_EQ(interrupt(), 0);
  EXPECT_EQ(program_->errors(), "");
}

// A lock removed from a state folder the guard cannot write cannot be taken
// again: the guard says so once, a second guard cannot tell and runs all the
// same, and `status` says it cannot tell, and why. Once the folder can be
// written again, one of the two takes the lock and the other stops.
TEST_F(OneGuardAsRoot, AStateFolderTheGuardCannotWriteIsSaidAndThenOneGuardRuns) {
  all_nobodys();
  start_and_wait_until_watching(kAsNobody);
  auto& first = *program_;
  chown_to(state_, "root");
  ASSERT_TRUE(std::filesystem::remove(lock_));
  const std::string denied = "[Errno 13] Permission denied: '" + lock_ + "'";
  EXPECT_TRUE(
      first.wait_for_line("Tovrel's lock " + lock_ +
                          " was removed or replaced, and Tovrel cannot take it again: " + denied +
                          ". Until it can, a second Tovrel may start; it tries again "
                          "every second."));

  test::Program second(environment(), kAsNobody);
  ASSERT_TRUE(second.wait_until_watching(downloads_));
  const std::string unsure =
      "Tovrel cannot tell whether another Tovrel runs: " + denied + ". It runs all the same.\n";
  EXPECT_TRUE(test::wait_until([&] { return second.errors() == unsure; })) << second.errors();
  auto status = tovrel({"status"}, kAsNobody);
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.out, "");
  EXPECT_EQ(status.err, "tovrel: whether Tovrel runs cannot be told: no Tovrel holds " + lock_ +
                            ", and a Tovrel of this user could not have taken it: "
                            "Permission denied (" +
                            state_ + ")\n");

  chown_to(state_, "nobody");
  test::Program* stopped = nullptr;
  ASSERT_TRUE(test::wait_until([&] {
    if (first.wait_exit(0ms)) stopped = &first;
    if (second.wait_exit(0ms)) stopped = &second;
    return stopped != nullptr;
  }));
  test::Program& runs = stopped == &first ? second : first;
  EXPECT_EQ(*stopped->wait_exit(), 1);
  EXPECT_NE(
      stopped->errors().find("Tovrel stops: another Tovrel took its lock " + lock_ +
                             " meanwhile (process " + std::to_string(runs.pid()) + ", since "),
      std::string::npos)
      << stopped->errors();
  const std::string holds = "Tovrel holds its lock " + lock_ + " now: a second Tovrel is refused.";
  EXPECT_TRUE(runs.wait_for_line(holds));
  status = tovrel({"status"}, kAsNobody);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with(running(runs))) << status.out;
  runs.signal(SIGINT);
  EXPECT_EQ(runs.wait_exit(), 0);
  EXPECT_EQ(count_of(runs, holds), 1u);
}

// A second guard that takes the lock while the first cannot look (removed,
// and the first stopped meanwhile) is the one that runs: the first, on its
// next look, finds the lock held and stops, and says by whom.
TEST_F(OneGuard, AGuardWhoseLockAnotherTookStops) {
  start_and_wait_until_watching();
  ASSERT_TRUE(program_->pause());
  ASSERT_TRUE(std::filesystem::remove(lock_));
  test::Program second(environment());
  ASSERT_TRUE(second.wait_until_watching(downloads_));
  program_->signal(SIGCONT);
  const auto ended = program_->wait_exit();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 1);
  EXPECT_TRUE(program_->errors().starts_with("Tovrel stops: another Tovrel took its lock " + lock_ +
                                             " meanwhile (process " + std::to_string(second.pid()) +
                                             ", since "))
      << program_->errors();
  EXPECT_TRUE(program_->errors().ends_with(", watching " + downloads_ +
                                           "). One runs at a time; 'tovrel status' tells of it.\n"))
      << program_->errors();
  const auto status = tovrel({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with(running(second))) << status.out;
  second.signal(SIGINT);
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_EQ(second.errors(), "");
}

}  // namespace
}  // namespace tovrel
