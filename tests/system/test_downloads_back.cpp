// Downloads going away and something else taking its name, through the real
// binary: what comes back is checked as at start, and what was in it before
// is not new.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "program_fixture.hpp"
#include "support.hpp"

namespace tovrel {
namespace {

using test::Tovrel;

// When the entry at `path` last changed, by the file system's clock.
std::int64_t changed_at(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
}

class DownloadsBack : public Tovrel {
 protected:
  std::string lost_line() const {
    return "Tovrel lost " + downloads_ +
           ": the folder was removed or renamed. Watching resumes when a folder of that name is "
           "back.";
  }
  std::size_t detected(const std::string& path) const {
    const auto lines = program_->lines();
    return std::count(lines.begin(), lines.end(), detected_line(path));
  }

  std::string old_ = dir_ / "old";  // a folder of files from long before
};

// Each case takes Downloads away once the guard has held a file, and puts
// something in its place that held files from before: none of them is new.
// A file that comes afterwards is screened as any other.
TEST_F(DownloadsBack, WhatComesBackIsCheckedAsAtStart) {
  struct Case {
    const char* what;
    // Puts something at Downloads' path; where a file made in it lands.
    std::function<std::string()> arrange;
    // The line that says it is watched again.
    std::string says;
  };
  const std::string back = "Tovrel is watching " + downloads_ + " again.";
  const Case cases[] = {
      {"a link to the home folder, which holds the quarantine folder",
       [this] {
         EXPECT_EQ(::symlink(home_.c_str(), downloads_.c_str()), 0);
         return home_;
       },
       back + " It leads to " + home_ + "."},
      {"a link to a folder of old files",
       [this] {
         EXPECT_EQ(::symlink(old_.c_str(), downloads_.c_str()), 0);
         return old_;
       },
       back + " It leads to " + old_ + "."},
      {"a folder of old files renamed in",
       [this] {
         EXPECT_EQ(::rename(old_.c_str(), downloads_.c_str()), 0);
         return downloads_;
       },
       back},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::make_dirs(home_ + "/projects");
    test::write_file(home_ + "/projects/build.sh", "old");
    test::make_dirs(old_ + "/sub");
    test::write_file(old_ + "/old.sh", "old");
    test::write_file(old_ + "/sub/older.run", "old");
    start_and_wait_until_watching();
    test::write_file(downloads_ + "/first.sh", "first");
    ASSERT_TRUE(test::wait_until([&] { return test::entry_exists(held_ + "/first.sh"); }));

    ASSERT_EQ(test::shell("rm -rf " + test::shell_quoted(downloads_)), 0);
    ASSERT_TRUE(program_->wait_for_line(lost_line()));
    const std::string into = c.arrange();
    ASSERT_TRUE(program_->wait_for_line(c.says));
    ASSERT_TRUE(program_->wait_until_watching(into));
    test::write_file(into + "/after.sh", "after");
    ASSERT_TRUE(test::wait_until([&] { return detected(downloads_ + "/after.sh") == 1; }));
    ASSERT_TRUE(test::wait_until([&] { return test::entry_exists(held_ + "/after.sh"); }));

    EXPECT_EQ(test::list_names(held_), (std::vector<std::string>{"after.sh", "first.sh"}));
    EXPECT_EQ(test::read_file(home_ + "/projects/build.sh"), "old");
    for (const auto& line : program_->lines()) {
      EXPECT_FALSE(line.find("old") != std::string::npos && line.starts_with("Dectected")) << line;
      EXPECT_EQ(line.find(".tovrelquarantine/"), std::string::npos) << line;
    }
    EXPECT_EQ(interrupt(), 0);
    test::shell("rm -rf " + test::shell_quoted(home_) + " " + test::shell_quoted(old_));
    test::make_dirs(downloads_);
  }
}

// A tree moved into the folder that takes Downloads' name while Downloads
// is gone came after it: what it holds is screened, however old its files.
TEST_F(DownloadsBack, ATreeMovedInWhileItWasGoneIsScreened) {
  test::make_dirs(dir_ / "stash/deep");
  test::write_file(dir_ / "stash/evil.sh", "old");
  test::write_file(dir_ / "stash/deep/evil2.run", "old");
  test::make_dirs(old_);
  start_and_wait_until_watching();
  ASSERT_EQ(::rename(downloads_.c_str(), (dir_ / "gone").c_str()), 0);
  ASSERT_TRUE(program_->wait_for_line(lost_line()));
  ASSERT_EQ(::rename((dir_ / "stash").c_str(), (old_ + "/stash").c_str()), 0);
  ASSERT_EQ(::rename(old_.c_str(), downloads_.c_str()), 0);
  ASSERT_TRUE(test::wait_until([&] {
    return test::entry_exists(held_ + "/evil.sh") && test::entry_exists(held_ + "/evil2.run");
  })) << testing::PrintToString(program_->lines());
  EXPECT_EQ(interrupt(), 0);
}

// The quarantine folder moved into Downloads, or given Downloads' name: what
// it holds is held already, and never held again; new holds go to a
// quarantine folder at its own path again.
TEST_F(DownloadsBack, TheQuarantineFolderInDownloadsIsNoLoop) {
  struct Case {
    const char* what;
    std::string moved_to;  // where the quarantine folder goes
    bool downloads_first;  // Downloads goes first, and the folder takes its name
  };
  const Case cases[] = {
      {"moved into Downloads", downloads_ + "/q", false},
      {"renamed to Downloads", downloads_, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_and_wait_until_watching();
    test::write_file(downloads_ + "/a.sh", "a");
    ASSERT_TRUE(test::wait_until([&] { return test::entry_exists(held_ + "/a.sh"); }));
    // The file system's clock ticks but a few hundred times a second: what
    // follows comes after the hold by its clock too.
    ASSERT_TRUE(test::wait_until([&] {
      test::write_file(dir_ / "tick");
      return changed_at(dir_ / "tick") > changed_at(held_ + "/a.sh");
    }));
    if (c.downloads_first) {
      ASSERT_EQ(::rmdir(downloads_.c_str()), 0);
      ASSERT_TRUE(program_->wait_for_line(lost_line()));
    }
    ASSERT_EQ(::rename(held_.c_str(), c.moved_to.c_str()), 0);
    if (c.downloads_first) {
      ASSERT_TRUE(program_->wait_for_line("Tovrel is watching " + downloads_ + " again."));
    }
    ASSERT_TRUE(program_->wait_until_watching(c.moved_to));
    // A download into it now is a download like any other.
    test::write_file(c.moved_to + "/b.sh", "b");
    ASSERT_TRUE(test::wait_until([&] { return test::entry_exists(held_ + "/b.sh"); }))
        << testing::PrintToString(program_->lines());
    test::write_file(downloads_ + "/settled.txt");
    ASSERT_TRUE(program_->wait_for_line(detected_line(downloads_ + "/settled.txt")));
    EXPECT_EQ(interrupt(), 0);
    const auto lines = program_->lines();
    const auto holds = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("has held") != std::string::npos;
    });
    // a.sh once, b.sh once: what was held is known as held, wherever its
    // folder went.
    EXPECT_EQ(holds, 2) << testing::PrintToString(lines);
    for (const auto& name : test::list_names(held_)) {
      EXPECT_EQ(name.find("(1)"), std::string::npos) << name;
    }
    test::shell("rm -rf " + test::shell_quoted(home_));
    test::make_dirs(downloads_);
  }
}

// A Downloads that comes back as the quarantine folder itself is not
// watched, said once, until a folder of its own takes the name.
TEST_F(DownloadsBack, AsTheQuarantineFolderItIsNotWatched) {
  start_and_wait_until_watching();
  test::write_file(downloads_ + "/first.sh", "first");
  ASSERT_TRUE(test::wait_until([&] { return test::entry_exists(held_ + "/first.sh"); }));
  ASSERT_EQ(::rmdir(downloads_.c_str()), 0);
  ASSERT_TRUE(program_->wait_for_line(lost_line()));
  ASSERT_EQ(::symlink(held_.c_str(), downloads_.c_str()), 0);
  const std::string refused = "Tovrel does not watch " + downloads_ +
                              ": it leads to a folder where Tovrel keeps its own files (" + held_ +
                              ", or its record), or into one. Watching resumes when a folder of "
                              "its own has that name.";
  ASSERT_TRUE(program_->wait_for_line(refused));
  EXPECT_FALSE(test::has_inotify_watch(program_->pid(), held_));

  ASSERT_EQ(::unlink(downloads_.c_str()), 0);
  test::make_dirs(downloads_);
  ASSERT_TRUE(program_->wait_for_line("Tovrel is watching " + downloads_ + " again."));
  ASSERT_TRUE(program_->wait_until_watching(downloads_));
  test::write_file(downloads_ + "/after.sh", "after");
  ASSERT_TRUE(test::wait_until([&] { return test::entry_exists(held_ + "/after.sh"); }));
  EXPECT_EQ(test::list_names(held_), (std::vector<std::string>{"after.sh", "first.sh"}));
  const auto lines = program_->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), refused), 1);
  EXPECT_EQ(interrupt(), 0);
}

}  // namespace
}  // namespace tovrel
