/*
 * Drives a real folder monitor over a temporary tree and checks what it reports to a recording
 * handler. A test typically prepares entries, calls start(), changes the tree by system calls or a
 * shell, calls settle() so that the reports have arrived, and compares the recorder's list or a
 * count per created file. What exists before start() counts as old, so the side of that call on
 * which an entry is made decides whether it is expected. Two tests instead block the handler
 * first, to see how reports still waiting are altered by later renames.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>

#include <atomic>
#include <map>

#include "monitor_fixture.hpp"
#include "support.hpp"
#include "watch/monitor.hpp"

namespace tovrel::watch {
namespace {

using namespace std::chrono_literals;
using test::shell;
using test::shell_quoted;

using test::Recorder;
using test::Seen;

class Monitoring : public test::MonitorFixture {
 protected:
  // Polling finds a whole pass at once, in the order of the listing: a
  // second marker made once the first is reported comes in a later pass,
  // behind all of the first one's.
  int markers() const override { return test::kPollMonitor ? 2 : 1; }
  // With the handler held up, the reader still takes in everything done so
  // far; then the handler goes on. What it saw, markers aside.
  std::vector<Seen> release_once_caught_up() {
    // Two looks in a row must both find the reader caught up; the second is taken only when the
    // first held. EXPECT rather than ASSERT, since a function that returns a value cannot use
    // ASSERT, and the handler is still released after a timeout.
    EXPECT_TRUE(test::wait_until(
        [] { return test::reader_caught_up(::getpid()) && test::reader_caught_up(::getpid()); }));
    // Release comes before settle(): the markers are reported through the same handler, so waiting
    // for them while it is blocked could not succeed.
    recorder_.release();
    settle();
    auto seen = recorder_.seen();
    // Marker files share the prefix "settled-", so a test must not give an entry of its own at the
    // top of the root such a name.
    std::erase_if(seen, [](const Seen& s) { return s.path.starts_with("settled-"); });
    return seen;
  }
};

TEST_F(Monitoring, ReportsNewEntriesOnlyAndFoldersAsFolders) {
  test::make_dirs(root_ + "/old");
  test::write_file(root_ + "/old/there.txt");
  start();
  test::write_file(root_ + "/new.txt");
  test::make_dirs(root_ + "/fresh");
  test::write_file(root_ + "/old/added.sh");
  settle();
  auto seen = recorder_.seen();
  std::erase_if(seen, [](const Seen& s) { return s.path.starts_with("settled-"); });
  std::vector<Seen> expected = {{"created", "new.txt", false},
                                {"created", "fresh", true},
                                {"created", "old/added.sh", false}};
  if (test::kPollMonitor) {
    // Polling has no order of creation among entries that one pass finds.
    auto by_path = [](const Seen& a, const Seen& b) { return a.path < b.path; };
    // Both lists are sorted the same way, here to fresh, new.txt, old/added.sh. No path occurs
    // twice, so the order is fully determined.
    std::sort(seen.begin(), seen.end(), by_path);
    std::sort(expected.begin(), expected.end(), by_path);
  }
  EXPECT_EQ(seen, expected);
}

TEST_F(Monitoring, FilesMadeWhileTheStartUpScanRunsAreReported) {
  make_tree(root_ + "/old", 2000, 0);  // long enough to walk that files land during the walk
  // A second thread is needed because the main one is inside start() during the walk. It waits
  // until the root is watched, as files made earlier could pass for old ones.
  std::thread maker([&] {
    ASSERT_TRUE(test::wait_until([&] { return test::watching(::getpid(), root_); }));
    test::write_file(root_ + "/during.sh");
    test::make_dirs(root_ + "/during/deeper");
    test::write_file(root_ + "/during/deeper/x.sh");
  });
  start();
  maker.join();
  settle();
  // A count of exactly 1 rules out both a miss and a double report, where the walk and an event
  // each find the same file.
  EXPECT_EQ(created_files_but_markers(),
            (std::map<std::string, int>{{"during.sh", 1}, {"during/deeper/x.sh", 1}}));
}

TEST_F(Monitoring, FilesMadeRightAfterTheirFoldersAtEveryDepth) {
  start();
  std::vector<std::string> expected;
  for (int depth : {1, 3, 5}) {
    std::string script;
    for (int i = 0; i < 200; ++i) {
      std::string folder = "d" + std::to_string(depth) + "-" + std::to_string(i);
      // For depth 3 and i = 7 this gives d3-7/l1/l2, and the file expected is d3-7/l1/l2/x.sh. The
      // file follows its folder at once, perhaps before the folder can be watched.
      for (int level = 1; level < depth; ++level) folder += "/l" + std::to_string(level);
      script += "mkdir -p " + folder + " && echo x > " + folder + "/x.sh\n";
      expected.push_back(folder + "/x.sh");
    }
    ASSERT_EQ(shell("cd " + shell_quoted(root_) + " && " + script), 0);
  }
  settle();
  EXPECT_EQ(created_files_but_markers(), once_each(expected));
}

TEST_F(Monitoring, TarAndCpOfANestedTree) {
  const auto names = make_tree(outside_ + "/src", 100, 10);
  ASSERT_EQ(shell("tar -cf " + shell_quoted(outside_ + "/tree.tar") + " -C " +
                  shell_quoted(outside_ + "/src") + " ."),
            0);
  start();
  test::make_dirs(root_ + "/untarred");
  ASSERT_EQ(shell("tar -xf " + shell_quoted(outside_ + "/tree.tar") + " -C " +
                  shell_quoted(root_ + "/untarred")),
            0);
  // "copied" must not exist yet: cp then makes it the copy of src itself, and the names lie
  // directly below it instead of under copied/src/.
  ASSERT_EQ(
      shell("cp -r " + shell_quoted(outside_ + "/src") + " " + shell_quoted(root_ + "/copied")), 0);
  settle();
  auto expected = once_each(names, "untarred/");
  expected.merge(once_each(names, "copied/"));
  EXPECT_EQ(created_files_but_markers(), expected);
}

TEST_F(Monitoring, ATreeMovedInAndFilesAddedToItAtOnce) {
  auto names = make_tree(outside_ + "/tree", 50, 4);
  start();
  std::string script =
      "mv " + shell_quoted(outside_ + "/tree") + " " + shell_quoted(root_ + "/tree");
  for (int d = 0; d < 50; ++d) {
    std::string name = "f" + std::to_string(d) + "/inner/later.run";
    // Chained in one shell, the files land right behind the move, when the monitor may not yet
    // have looked into the tree. Each is expected once, like the files that came with it.
    script += " && echo x > " + shell_quoted(root_ + "/tree/" + name);
    names.push_back(name);
  }
  ASSERT_EQ(shell(script), 0);
  settle();
  EXPECT_EQ(created_files_but_markers(), once_each(names, "tree/"));
  EXPECT_TRUE(recorder_.saw({"created", "tree", true}));
  EXPECT_TRUE(recorder_.saw({"created", "tree/f0/inner", true}));
}

TEST_F(Monitoring, RenamesInsideTheTreeAreMoves) {
  test::make_dirs(root_ + "/sub");
  start();
  test::write_file(root_ + "/setup.sh.part");
  // Without this wait the creation could still be queued at the rename and be reported under the
  // later name, with no move to see.
  settle();
  ASSERT_EQ(::rename((root_ + "/setup.sh.part").c_str(), (root_ + "/sub/setup.sh").c_str()), 0);
  settle();
  ASSERT_EQ(::rename((root_ + "/sub").c_str(), (root_ + "/renamed").c_str()), 0);
  // Written by the new path straight after the rename, so the report must already carry the
  // folder's new name. The move itself is one report for the folder, with none for setup.sh inside
  // it.
  test::write_file(root_ + "/renamed/after.txt");
  settle();
  auto seen = recorder_.seen();
  std::erase_if(seen, [](const Seen& s) { return s.path.starts_with("settled-"); });
  EXPECT_EQ(seen, (std::vector<Seen>{{"created", "setup.sh.part", false},
                                     {"moved", "setup.sh.part -> sub/setup.sh", false},
                                     {"moved", "sub -> renamed", true},
                                     {"created", "renamed/after.txt", false}}));
}

TEST_F(Monitoring, AFolderMovedIntoANewFolderIsAMove) {
  test::make_dirs(root_ + "/old");
  test::write_file(root_ + "/old/f.txt");
  start();
  // However soon the reader sees "new", the folder moved in is the same one.
  ASSERT_EQ(shell("cd " + shell_quoted(root_) + " && mkdir new && mv old new/"), 0);
  settle();
  auto seen = recorder_.seen();
  std::erase_if(seen, [](const Seen& s) { return s.path.starts_with("settled-"); });
  // Neither f.txt nor new/old may appear as created, even if "new" is first listed when "old" is
  // already in it.
  EXPECT_EQ(seen, (std::vector<Seen>{{"created", "new", true}, {"moved", "old -> new/old", true}}));
}

TEST_F(Monitoring, FoldersThatLeaveAndComeBackOrSwapNamesStayWatched) {
  test::make_dirs(root_ + "/d");
  start();
  // "d" leaves the root and returns, while "a" ends up naming a second folder and the first one is
  // now "b". The late files then show that all three are watched under their present names.
  ASSERT_EQ(shell("cd " + shell_quoted(root_) + " && mv d ../away && mv ../away d && " +
                  "mkdir a && echo > a/x.txt && mv a b && mkdir a && echo > a/y.txt"),
            0);
  settle();
  for (const char* late : {"d/late.txt", "a/late.txt", "b/late.txt"}) {
    test::write_file(root_ + "/" + late);
  }
  settle();
  auto files = created_files_but_markers();
  // Looking up a missing path in the map yields 0, so an unreported file fails the comparison with
  // its name printed.
  for (const char* late : {"d/late.txt", "a/late.txt", "b/late.txt"}) {
    EXPECT_EQ(files[late], 1) << late;
  }
  // Made while the names changed hands: seen whatever the order of reading,
  // x.txt under the name its folder had when it was reported.
  EXPECT_GE(files["a/x.txt"] + files["b/x.txt"], 1);
  EXPECT_GE(files["a/y.txt"], 1);
}

TEST_F(Monitoring, LinksAreEntriesAndNeverFollowed) {
  test::make_dirs(outside_ + "/elsewhere");
  start();
  ASSERT_EQ(::symlink((outside_ + "/elsewhere").c_str(), (root_ + "/link").c_str()), 0);
  settle();
  // Written by its real path once the link has been reported; a monitor that followed the link
  // would add link/not-ours.sh.
  test::write_file(outside_ + "/elsewhere/not-ours.sh");
  test::make_dirs(root_ + "/real");
  // Relative to "real", ".." is the root itself, so following this link would lead round in a
  // circle.
  ASSERT_EQ(::symlink("..", (root_ + "/real/loop").c_str()), 0);
  settle();
  auto seen = recorder_.seen();
  std::erase_if(seen, [](const Seen& s) { return s.path.starts_with("settled-"); });
  EXPECT_EQ(seen, (std::vector<Seen>{{"created", "link", false},
                                     {"created", "real", true},
                                     {"created", "real/loop", false}}));
}

TEST_F(Monitoring, ReportsQueuedBehindASlowHandlerFollowLaterRenames) {
  start();
  recorder_.block();
  test::write_file(root_ + "/first.txt");
  // The handler must already hold the report of first.txt; only then are the later ones sure to
  // queue behind it.
  ASSERT_TRUE(test::wait_until([&] { return recorder_.holding(); }));
  // While the handler is busy: a download finishing under its final name, and
  // a folder filled and renamed.
  test::write_file(root_ + "/x.crdownload");
  // The waiting report takes the final name: one creation of x.sh is expected, with no
  // x.crdownload and no move. In the same way d/in.sh becomes e/in.sh.
  ASSERT_EQ(::rename((root_ + "/x.crdownload").c_str(), (root_ + "/x.sh").c_str()), 0);
  ASSERT_EQ(shell("mkdir " + shell_quoted(root_ + "/d") + " && echo > " +
                  shell_quoted(root_ + "/d/in.sh") + " && mv " + shell_quoted(root_ + "/d") + " " +
                  shell_quoted(root_ + "/e")),
            0);
  // The reader keeps draining the kernel meanwhile.
  auto seen = release_once_caught_up();
  EXPECT_EQ(seen, (std::vector<Seen>{{"created", "first.txt", false},
                                     {"created", "x.sh", false},
                                     {"created", "e", true},
                                     {"created", "e/in.sh", false}}));
}

TEST_F(Monitoring, ADownloadRenamedOverItsPlaceholderIsReportedOnce) {
  start();
  recorder_.block();
  test::write_file(root_ + "/first.txt");
  ASSERT_TRUE(test::wait_until([&] { return recorder_.holding(); }));
  // What browsers do: an empty file under the final name, the data under
  // another, renamed over the first when done.
  test::write_file(root_ + "/setup.sh", "");
  test::write_file(root_ + "/setup.sh.crdownload", "payload");
  // Two creations are waiting by now, and the rename gives both the same path. They must come out
  // as a single report of setup.sh.
  ASSERT_EQ(::rename((root_ + "/setup.sh.crdownload").c_str(), (root_ + "/setup.sh").c_str()), 0);
  auto seen = release_once_caught_up();
  EXPECT_EQ(seen,
            (std::vector<Seen>{{"created", "first.txt", false}, {"created", "setup.sh", false}}));
}

TEST_F(Monitoring, AMissingRootIsAStartUpError) {
  monitor_ = make_monitor();
  // Kept outside the try block: the error is expected from start(), not from scheduling the
  // folder.
  monitor_->schedule(recorder_, root_ + "/absent");
  try {
    monitor_->start();
    FAIL() << "started on a missing folder";
  } catch (const MonitorError& e) {
    EXPECT_EQ(e.state(), WatchState::cannot_watch);
    EXPECT_EQ(e.path(), root_ + "/absent");
    EXPECT_EQ(e.error(), ENOENT);
  }
}

}  // namespace
}  // namespace tovrel::watch
