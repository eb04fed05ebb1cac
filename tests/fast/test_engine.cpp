// The engine stepped by hand over a tree in memory: each case is a few
// changes between two readings of the tree, and what the handler is told.
// No kernel, no threads, no waiting; what the backends add on top of this is
// proved against the real systems in test_monitor and the end-to-end tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "memory_tree.hpp"
#include "support.hpp"
#include "told.hpp"
#include "watch/reread_monitor.hpp"

namespace tovrel::watch {
namespace {

// The reading engine with no timer and no thread: a step is one reading.
class Stepped final : public RereadMonitor {
 public:
  explicit Stepped(test::MemoryTree& tree) : RereadMonitor(tree.lister()) {}
  void start() override { first_reading(); }
  void stop() override {}
  void join() override {}
  void step(EventHandler& told) {
    read_whole();
    reports().deliver_queued(told);
  }
  void hand_out(EventHandler& told) { reports().deliver_queued(told); }
};

class Engine : public ::testing::Test {
 protected:
  void start() {
    monitor_.schedule(told_, root_.path());
    monitor_.start();
    monitor_.hand_out(told_);
  }
  std::vector<std::string> step() {
    told_.said.clear();
    monitor_.step(told_);
    return told_.said;
  }

  test::TempDir root_;  // only held: the entries are those of tree_
  test::MemoryTree tree_;
  test::Told told_{root_.path()};
  Stepped monitor_{tree_};
};

using Said = std::vector<std::string>;

// What one reading makes of the changes since the last: a pair of one gone
// and one come with the same inode is a move, and what a moved folder holds
// moves with it unsaid.
TEST_F(Engine, AReadingTellsMovesCreationsAndDeletions) {
  const struct {
    const char* what;
    std::function<void(test::MemoryTree&)> change;
    Said said;
  } cases[] = {
      {"a download renamed into place",
       [](auto& t) { t.rename("keep/a.part", "keep/a.sh"); },
       {"keep/a.part>keep/a.sh"}},
      {"a file moved to another folder",
       [](auto& t) { t.rename("keep/a.part", "other/a.part"); },
       {"keep/a.part>other/a.part"}},
      {"a folder moved, with what it held",
       [](auto& t) { t.rename("keep", "other/keep"); },
       {"keep/>other/keep/"}},
      {"a folder moved, and a file made in it since",
       [](auto& t) {
         t.rename("keep", "other/keep");
         t.make("other/keep/new.sh");
       },
       {"keep/>other/keep/", "+other/keep/new.sh"}},
      {"a folder moved into a new folder",
       [](auto& t) {
         t.make("new", true);
         t.rename("keep", "new/keep");
       },
       {"+new/", "keep/>new/keep/"}},
      {"a file made in a new folder",
       [](auto& t) { t.make("new/deeper/x.sh"); },
       {"+new/", "+new/deeper/", "+new/deeper/x.sh"}},
      {"a file deleted", [](auto& t) { t.remove("keep/a.part"); }, {"-keep/a.part"}},
      {"a file replaced by another of its name",
       [](auto& t) {
         t.remove("keep/a.part");
         t.make("keep/a.part");
       },
       {"-keep/a.part", "+keep/a.part"}},
      {"a file moved away, and another moved in under its name",
       [](auto& t) {
         t.rename("keep/a.part", "other/a.part");
         t.rename("keep/b.sh", "keep/a.part");
       },
       {"keep/a.part>other/a.part", "keep/b.sh>keep/a.part"}},
      {"a file moved away, and a new one made under its name",
       [](auto& t) {
         t.rename("keep/a.part", "other/a.part");
         t.make("keep/a.part");
       },
       {"keep/a.part>other/a.part", "+keep/a.part"}},
      {"nothing", [](auto&) {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::MemoryTree tree;
    tree.make("keep/a.part");
    tree.make("keep/b.sh");
    tree.make("other", true);
    test::TempDir root;
    test::Told told(root.path());
    Stepped monitor(tree);
    monitor.schedule(told, root.path());
    monitor.start();
    monitor.hand_out(told);
    EXPECT_EQ(told.said, Said{});  // what was there at start is never told
    c.change(tree);
    monitor.step(told);
    EXPECT_EQ(told.said, c.said);
  }
}

// What is made while the first reading walks the tree is told, once: the
// walk cannot see it being made, so what it lists is taken to be old only
// if it was there before the walk began.
TEST_F(Engine, WhatIsMadeWhileTheFirstReadingWalksIsToldOnce) {
  tree_.make("a/old.txt");
  tree_.make("b/old.txt");
  tree_.while_listing("a", [&] {
    tree_.make("b/during.sh");
    tree_.make("b/new/x.sh");
    tree_.make("during/deeper/x.sh");
  });
  start();
  // The root was listed before: the next reading finds the new folder.
  EXPECT_EQ(told_.said, (Said{"+b/during.sh", "+b/new/", "+b/new/x.sh"}));
  EXPECT_EQ(step(), (Said{"+during/", "+during/deeper/", "+during/deeper/x.sh"}));
  EXPECT_EQ(step(), Said{});
}

// Downloads gone from its path is said once, however many readings find it
// gone; the same folder back keeps what it held and tells only what came
// meanwhile; another folder under its name brings everything it holds. (The
// root is a real folder, for its identity; what it holds is in memory.)
TEST_F(Engine, DownloadsLostIsSaidOnceAndWhatItBringsBackIsTold) {
  namespace fs = std::filesystem;
  using States = std::vector<std::pair<WatchState, std::string>>;
  const std::string root = root_.path();
  tree_.make("keep/a.part");
  start();

  fs::rename(root, root + ".away");
  EXPECT_EQ(step(), Said{});
  EXPECT_EQ(step(), Said{});
  EXPECT_EQ(told_.states, (States{{WatchState::lost, root}}));

  tree_.make("keep/new.sh");
  fs::rename(root + ".away", root);
  EXPECT_EQ(step(), Said{"+keep/new.sh"});
  EXPECT_EQ(step(), Said{});

  // Another folder takes its name, with what it has held for long: none of
  // that is new, but what comes into it once it is Downloads is. (Made
  // before the old one goes, so it cannot have its inode number.)
  tree_.age("keep");
  fs::create_directory(root + ".other");
  fs::rename(root, root + ".old");
  fs::rename(root + ".other", root);
  tree_.make("keep/after.sh");
  EXPECT_EQ(step(), (Said{"+keep/after.sh"}));
  EXPECT_EQ(told_.states, (States{{WatchState::lost, root},
                                  {WatchState::back, root},
                                  {WatchState::lost, root},
                                  {WatchState::back, root}}));
  fs::remove_all(root + ".old");
}

// A folder that goes between the listing of its parent and its own listing
// is not an error to tell; the next reading drops it.
TEST_F(Engine, AFolderGoneBeforeItsListingIsDroppedUnsaid) {
  start();
  tree_.make("box/x.sh");
  tree_.while_listing("box", [&] { tree_.remove("box"); });
  const Said first = step();
  EXPECT_EQ(first, (Said{"+box/"}));
  EXPECT_EQ(told_.states.size(), 0u);
  EXPECT_EQ(step(), Said{"-box/"});
}

}  // namespace
}  // namespace tovrel::watch
