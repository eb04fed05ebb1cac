// The copy lane, with a tmpfs as the other file system and real writers: a
// file that waits for its writer is acted on only where it still is, beneath
// the held folder under its name, and waiting costs no descriptor. The wait
// for a whole file that it is built on, on its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/filescanner.hpp"
#include "core_fakes.hpp"
#include "platform/beneath.hpp"
#include "platform/copy_lane.hpp"
#include "platform/fd.hpp"
#include "platform/whole_file.hpp"
#include "platform/writers_posix.hpp"
#include "program_fixture.hpp"
#include "support.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using platform::CopyLane;
using platform::MoveResult;

// What a move on the lane came to, once it did. Its state outlives it: a
// test that failed part way leaves moves on the lane, which end when the
// lane stops, after the test's own objects are gone.
class Outcome {
 public:
  CopyLane::Done done() {
    return [state = state_](const MoveResult& result, const std::string& name) {
      std::lock_guard lock(state->mutex);
      state->result = result;
      state->name = name;
      state->changed.notify_all();
    };
  }
  std::optional<MoveResult> wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit, [this] { return state_->result.has_value(); });
    return state_->result;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<MoveResult> result;
    std::string name;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class LaneAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_dirs(downloads_);
    test::make_dirs(held_);
    ASSERT_EQ(::mount("tmpfs", held_.c_str(), "tmpfs", 0, "size=4m"), 0)
        << "mounting a tmpfs needs root: " << std::strerror(errno);
    auto root = platform::Folder::open(downloads_);
    auto into = platform::Folder::open(held_);
    ASSERT_TRUE(root && into);
    root_ = *root;
    into_ = *into;
  }
  void TearDown() override {
    lane_.stop();
    ::umount2(held_.c_str(), MNT_DETACH);
  }
  // A file below Downloads that a writer has open, with some of it written.
  platform::UniqueFd writing(const std::string& relative, const std::string& first = "first|") {
    platform::UniqueFd writer(::open((downloads_ + "/" + relative).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    EXPECT_TRUE(writer);
    EXPECT_EQ(::write(writer.get(), first.data(), first.size()),
              static_cast<ssize_t>(first.size()));
    return writer;
  }
  void add(const std::string& relative, Outcome& outcome,
           CopyLane::Wait wait = CopyLane::Wait::for_writers) {
    lane_.add(
        platform::Place{root_, relative}, into_,
        [relative](int n) { return n == 0 ? relative.substr(relative.rfind('/') + 1) : ""; },
        outcome.done(), wait);
  }
  // The lane has had its look at the file and waits for its writer: it
  // watches the file for the writer's close.
  // Bounded for a loaded machine: hundreds of files may be set waiting
  // before it, under a sanitizer.
  bool waits_for(const std::string& path) {
    return test::wait_until([&] { return test::has_inotify_watch(::getpid(), path); }, 60s);
  }

  test::TempDir dir_;
  std::string downloads_ = dir_ / "Downloads";
  std::string held_ = dir_ / "held";
  std::shared_ptr<const platform::Folder> root_;
  std::shared_ptr<const platform::Folder> into_;
  CopyLane lane_;
};

// While a file waits for its writer, something moves it or puts something
// else in its way: once the writer lets go, nothing is copied or deleted,
// wherever the file or the other one is, and the move ends as gone.
TEST_F(LaneAsRoot, AFileMovedOrReplacedWhileItWaitsIsLeftAlone) {
  struct Case {
    const char* what;
    std::string file;  // below Downloads
    // Moves it away while it waits; where it is then, and what is at its
    // old path, if anything.
    std::function<void()> meddle;
    std::string now_at;
    std::string in_its_place;
  };
  const std::string out = dir_ / "Documents";
  test::make_dirs(out);
  test::make_dirs(dir_ / "outside");
  test::write_file(dir_ / "outside/setup.sh", "outside");
  const Case cases[] = {
      {"its folder renamed out of Downloads", "proj/setup.sh",
       [&] { ASSERT_EQ(::rename((downloads_ + "/proj").c_str(), (out + "/proj").c_str()), 0); },
       out + "/proj/setup.sh", ""},
      {"its folder replaced by a link to a folder that holds a file of its name", "d/setup.sh",
       [&] {
         ASSERT_EQ(::rename((downloads_ + "/d").c_str(), (out + "/d").c_str()), 0);
         ASSERT_EQ(::symlink((dir_ / "outside").c_str(), (downloads_ + "/d").c_str()), 0);
       },
       out + "/d/setup.sh", "outside"},
      {"renamed away, and another file made under its name", "setup.sh",
       [&] {
         ASSERT_EQ(::rename((downloads_ + "/setup.sh").c_str(), (out + "/setup.sh").c_str()), 0);
         test::write_file(downloads_ + "/setup.sh", "newcomer");
       },
       out + "/setup.sh", "newcomer"},
      // Last: Downloads is not there for the cases after it.
      {"Downloads itself renamed away", "setup.sh",
       [&] { ASSERT_EQ(::rename(downloads_.c_str(), (out + "/dl").c_str()), 0); },
       out + "/dl/setup.sh", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = c.file.substr(0, c.file.rfind('/') + 1);
    if (!folder.empty()) test::make_dirs(downloads_ + "/" + folder);
    auto writer = writing(c.file);
    Outcome outcome;
    add(c.file, outcome);
    ASSERT_TRUE(waits_for(downloads_ + "/" + c.file));
    c.meddle();
    ASSERT_EQ(::write(writer.get(), "second", 6), 6);
    writer.reset();
    const auto result = outcome.wait();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_EQ(result->error(), ENOENT);
    EXPECT_EQ(test::read_file(c.now_at), "first|second");
    if (!c.in_its_place.empty()) {
      EXPECT_EQ(test::read_file(downloads_ + "/" + c.file), c.in_its_place);
    }
    EXPECT_EQ(test::read_file(dir_ / "outside/setup.sh"), "outside");
    EXPECT_TRUE(test::list_names(held_).empty());
    test::shell("rm -rf " + test::shell_quoted(out) + "/* " + test::shell_quoted(downloads_) +
                "/*");
  }
}

// A lease's break notice ends no program, whoever took the lease: a
// release takes one with no lane of its own. (In a child: the notice's
// action is the whole process's.)
TEST(Leases, ABreakNoticeEndsNoProgram) {
  test::TempDir dir;
  const std::string file = dir / "setup.sh";
  test::write_file(file, "held");
  int leased[2];
  int go[2];
  ASSERT_EQ(::pipe(leased), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGIO, SIG_DFL);
    const int fd = ::open(file.c_str(), O_RDONLY);
    char answer = platform::writers_of(fd) == platform::Writers::gone ? 'y' : 'n';
    (void)!::write(leased[1], &answer, 1);
    (void)!::read(go[0], &answer, 1);
    ::_exit(0);
  }
  char answer = 0;
  ASSERT_EQ(::read(leased[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y') << "no lease on " << file;
  // A writer's open breaks the lease: its holder is sent the notice now.
  EXPECT_EQ(::open(file.c_str(), O_WRONLY | O_NONBLOCK), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  for (int end : {leased[0], leased[1], go[0], go[1]}) ::close(end);
}

// Hundreds of files wait for their writers at no descriptor each, and a file
// nobody writes goes by them.
TEST_F(LaneAsRoot, WaitingCostsNoDescriptors) {
  constexpr int kWaiting = 300;
  std::vector<platform::UniqueFd> writers;
  std::vector<std::unique_ptr<Outcome>> outcomes;
  for (int i = 0; i < kWaiting; ++i) {
    writers.push_back(writing("w" + std::to_string(i) + ".sh"));
  }
  const std::size_t before = test::list_names("/proc/self/fd").size();
  for (int i = 0; i < kWaiting; ++i) {
    outcomes.push_back(std::make_unique<Outcome>());
    add("w" + std::to_string(i) + ".sh", *outcomes.back());
  }
  ASSERT_TRUE(waits_for(downloads_ + "/w" + std::to_string(kWaiting - 1) + ".sh"));
  test::write_file(downloads_ + "/free.sh", "free");
  Outcome free;
  add("free.sh", free);
  const auto result = free.wait();
  ASSERT_TRUE(result);
  EXPECT_TRUE(platform::moved(*result));
  EXPECT_EQ(test::read_file(held_ + "/free.sh"), "free");
  EXPECT_LT(test::list_names("/proc/self/fd").size(), before + 10);
  writers.clear();
  for (int i = 0; i < kWaiting; ++i) {
    const auto done = outcomes[i]->wait();
    ASSERT_TRUE(done) << i;
    EXPECT_TRUE(platform::moved(*done)) << i;
  }
  EXPECT_EQ(test::list_names(held_).size(), static_cast<std::size_t>(kWaiting + 1));
}

// Asked not to wait (a release), a file still written is refused at once.
TEST_F(LaneAsRoot, NotWaitingRefusesAFileStillWritten) {
  auto writer = writing("busy.sh");
  Outcome outcome;
  add("busy.sh", outcome, CopyLane::Wait::not_at_all);
  const auto result = outcome.wait();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(result->error(), EBUSY);
  EXPECT_EQ(result->detail(), "it is still being written");
  EXPECT_EQ(test::read_file(downloads_ + "/busy.sh"), "first|");
  EXPECT_TRUE(test::list_names(held_).empty());
}

// Every descriptor taken, as under a low limit: a hold waits for one to be
// free, and is made then; it never ends as failed.
TEST_F(LaneAsRoot, WithoutDescriptorsAHoldWaitsForOne) {
  test::write_file(downloads_ + "/later.sh", "later");
  std::mutex mutex;
  std::optional<Hold> told;
  // The quarantine folder is found, and the lane's thread started, before
  // the shortage: a thread that starts without a descriptor to spare makes
  // UndefinedBehaviorSanitizer's own check of it fail (it tests memory
  // through a pipe), which is no fault of the hold.
  test::ScreeningRig rig(held_);
  test::write_file(downloads_ + "/first.sh", "first");
  std::atomic<bool> first_held{false};
  rig.screening.hold_into(downloads_ + "/first.sh", platform::Place{root_, "first.sh"},
                          [&](const Hold&) { first_held = true; });
  ASSERT_TRUE(test::wait_until([&] { return first_held.load(); }));
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit low = was;
  low.rlim_cur = test::list_names("/proc/self/fd").size() + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<platform::UniqueFd> taken;
  for (;;) {
    platform::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) break;
    taken.push_back(std::move(fd));
  }
  ASSERT_EQ(errno, EMFILE);
  rig.screening.hold_into(downloads_ + "/later.sh", platform::Place{root_, "later.sh"},
                          [&](const Hold& hold) {
                            std::lock_guard lock(mutex);
                            told = hold;
                          });
  const bool early = test::wait_until(
      [&] {
        std::lock_guard lock(mutex);
        return told.has_value();
      },
      300ms);
  taken.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  EXPECT_FALSE(early);
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(mutex);
    return told.has_value();
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(told->path, held_ + "/later.sh") << told->failure;
  EXPECT_EQ(test::read_file(held_ + "/later.sh"), "later");
}

// What a wait for a whole file came to, once it did.
class Wholeness {
 public:
  std::function<void(platform::Whole)> told() {
    return [this](platform::Whole whole) {
      std::lock_guard lock(mutex_);
      whole_ = whole;
      changed_.notify_all();
    };
  }
  std::optional<platform::Whole> wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return whole_.has_value(); });
    return whole_;
  }
  std::optional<platform::Whole> now() {
    std::lock_guard lock(mutex_);
    return whole_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<platform::Whole> whole_;
};

class WholeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_dirs(downloads_);
    auto root = platform::Folder::open(downloads_);
    ASSERT_TRUE(root);
    root_ = *root;
  }
  platform::UniqueFd writing(const std::string& name) {
    platform::UniqueFd writer(
        ::open((downloads_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    EXPECT_TRUE(writer);
    EXPECT_EQ(::write(writer.get(), "first|", 6), 6);
    return writer;
  }
  // The waiter has had its look at the file and watches it for its writer.
  bool waits_for(const std::string& name) {
    return test::wait_until(
        [&] { return test::has_inotify_watch(::getpid(), downloads_ + "/" + name); }, 60s);
  }

  test::TempDir dir_;
  std::string downloads_ = dir_ / "Downloads";
  std::shared_ptr<const platform::Folder> root_;
  platform::WholeFileWaiter waiter_;
};

// Each wait ends as what became of its file: whole once nobody writes it,
// gone once its path no longer leads to it, still written once its bound
// has passed with the writer still there.
TEST_F(WholeFile, EachWaitEndsAsWhatBecameOfItsFile) {
  using platform::Whole;
  struct Case {
    const char* what;
    // Makes the file (a writer kept open in `writer`, if any).
    std::function<void(platform::UniqueFd& writer)> make;
    std::optional<std::chrono::milliseconds> bound;
    // Once the waiter watches a file still written: what happens to it.
    std::function<void(platform::UniqueFd& writer)> then;
    Whole told;
  };
  const std::string file = downloads_ + "/setup.sh";
  const std::string away = dir_ / "away.sh";
  const Case cases[] = {
      {"nobody writes it", [&](platform::UniqueFd&) { test::write_file(file, "done"); },
       std::nullopt, nullptr, Whole::whole},
      {"a link, never followed",
       [&](platform::UniqueFd&) { ASSERT_EQ(::symlink("/dev/zero", file.c_str()), 0); },
       std::nullopt, nullptr, Whole::whole},
      {"nothing has its name", [](platform::UniqueFd&) {}, std::nullopt, nullptr, Whole::gone},
      {"its writer closes it", [&](platform::UniqueFd& writer) { writer = writing("setup.sh"); },
       std::nullopt, [](platform::UniqueFd& writer) { writer.reset(); }, Whole::whole},
      {"it is renamed out of Downloads while written",
       [&](platform::UniqueFd& writer) { writer = writing("setup.sh"); }, std::nullopt,
       [&](platform::UniqueFd&) { ASSERT_EQ(::rename(file.c_str(), away.c_str()), 0); },
       Whole::gone},
      {"it is removed while written",
       [&](platform::UniqueFd& writer) { writer = writing("setup.sh"); }, std::nullopt,
       [&](platform::UniqueFd&) { ASSERT_EQ(::unlink(file.c_str()), 0); }, Whole::gone},
      {"its bound passes while it is written",
       [&](platform::UniqueFd& writer) { writer = writing("setup.sh"); }, 300ms, nullptr,
       Whole::still_written},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::UniqueFd writer;
    c.make(writer);
    Wholeness wholeness;
    waiter_.when_whole(platform::Place{root_, "setup.sh"}, wholeness.told(), c.bound);
    if (writer) {
      ASSERT_TRUE(waits_for("setup.sh"));
    }
    if (c.then) c.then(writer);
    EXPECT_EQ(wholeness.wait(), c.told);
    writer.reset();
    test::shell("rm -f " + test::shell_quoted(file) + " " + test::shell_quoted(away));
  }
}

// A stop ends the waits in hand untold; the waiter waits for the files given
// to it afterwards as before.
TEST_F(WholeFile, AStopEndsTheWaitsInHandUntold) {
  auto writer = writing("setup.sh");
  Wholeness stopped;
  waiter_.when_whole(platform::Place{root_, "setup.sh"}, stopped.told());
  ASSERT_TRUE(waits_for("setup.sh"));
  waiter_.stop();
  writer.reset();
  // Its thread has ended: nothing can be told of the first wait any more.
  EXPECT_FALSE(stopped.now());
  Wholeness after;
  waiter_.when_whole(platform::Place{root_, "setup.sh"}, after.told());
  EXPECT_EQ(after.wait(), platform::Whole::whole);
  EXPECT_FALSE(stopped.now());
}

// The whole guard, with Downloads on a file system of its own.
class LaneGuardAsRoot : public test::Tovrel {
 protected:
  void SetUp() override {
    Tovrel::SetUp();
    ASSERT_EQ(::mount("tmpfs", downloads_.c_str(), "tmpfs", 0, "size=16m"), 0)
        << "mounting a tmpfs needs root: " << std::strerror(errno);
  }
  void TearDown() override { ::umount2(downloads_.c_str(), MNT_DETACH); }
};

// The guard runs as a user of its own, and another user (root, as with sudo)
// downloads into Downloads: the guard can get no lease on that file, so it
// cannot see the writer. It holds the file once the writer has closed it and
// it has been quiet, whole; never while it is still written.
TEST_F(LaneGuardAsRoot, WithoutALeaseAFileIsHeldOnceQuietAndWhole) {
  ASSERT_EQ(test::shell("chown -R nobody:nogroup " + test::shell_quoted(dir_.path())), 0);
  start_and_wait_until_watching(
      {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
  const std::string file = downloads_ + "/sudo.run";
  platform::UniqueFd writer(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(writer);
  ASSERT_EQ(::write(writer.get(), "first|", 6), 6);
  // A download that stalls for a while: the file stays where it is.
  EXPECT_FALSE(test::wait_until([&] { return !test::entry_exists(file); }, 2500ms));
  ASSERT_EQ(::write(writer.get(), "second", 6), 6);
  writer.reset();
  ASSERT_TRUE(test::wait_until([&] { return !test::entry_exists(file); }));
  EXPECT_EQ(test::read_file(held_ + "/sudo.run"), "first|second");
  EXPECT_EQ(interrupt(), 0);
}

// Under a low limit of descriptors (ulimit -n 64), a hundred downloads wait
// for their writers, and a file nobody writes is held meanwhile; each of
// the hundred is held once its writer lets go.
TEST_F(LaneGuardAsRoot, UnderALowLimitManyWaitingFilesHoldNothingUp) {
  constexpr int kWaiting = 100;
  start_and_wait_until_watching({"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\""});
  std::vector<platform::UniqueFd> writers;
  for (int i = 0; i < kWaiting; ++i) {
    writers.emplace_back(::open((downloads_ + "/w" + std::to_string(i) + ".sh").c_str(),
                                O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(writers.back());
    ASSERT_EQ(::write(writers.back().get(), "w", 1), 1);
  }
  test::write_file(downloads_ + "/later.sh", "later");
  ASSERT_TRUE(test::wait_until([&] { return test::entry_exists(held_ + "/later.sh"); }))
      << testing::PrintToString(program_->lines());
  writers.clear();
  ASSERT_TRUE(test::wait_until(
      [&] { return test::list_names(held_).size() == static_cast<std::size_t>(kWaiting + 1); }));
  for (const auto& line : program_->lines()) {
    EXPECT_EQ(line.find("Errno"), std::string::npos) << line;
  }
  EXPECT_EQ(interrupt(), 0);
}

}  // namespace
}  // namespace tovrel
