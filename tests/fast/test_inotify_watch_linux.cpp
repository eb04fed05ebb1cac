// The Linux watch stepped by hand: a kernel in memory tells what changed in
// a tree in memory, event by event, as inotify does, and drops what it is
// told to drop; each step takes in what it queued. No real inotify, no
// threads, no waiting. The real kernel is proved in test_monitor and the
// end-to-end tests.

#include <sys/inotify.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "memory_tree.hpp"
#include "support.hpp"
#include "told.hpp"
#include "watch/inotify_watch.hpp"

namespace tovrel::watch {
namespace {

// The key of the root's watch: the tree in memory gives its entries inodes
// from 2 up.
constexpr std::uint64_t kRootKey = 1;

class MemoryKernel final : public InotifySystem {
 public:
  explicit MemoryKernel(test::MemoryTree& tree) : tree_(tree) {}

  // Changes to the tree, told as the kernel tells them: to the watch of the
  // folder they happen in, if it has one.
  void make(const std::string& path, bool is_dir = false) {
    tree_.make(path, is_dir);
    tell(parent(path), IN_CREATE | (is_dir ? IN_ISDIR : 0), name(path));
  }
  void remove(const std::string& path) {
    const bool is_dir = tree_.is_dir(path);
    tree_.remove(path);
    tell(parent(path), IN_DELETE | (is_dir ? IN_ISDIR : 0), name(path));
  }
  // `second_half` false: the queue overflows right after the first.
  void rename(const std::string& from, const std::string& to, bool second_half = true) {
    const bool is_dir = tree_.is_dir(from);
    const std::uint32_t flag = is_dir ? IN_ISDIR : 0;
    const std::uint32_t cookie = ++cookie_;
    tell(parent(from), IN_MOVED_FROM | flag, name(from), cookie);
    tree_.rename(from, to);
    if (second_half) {
      tell(parent(to), IN_MOVED_TO | flag, name(to), cookie);
    } else {
      overflow([] {});
    }
  }
  // What happens next is lost: the queue overflows, and says so.
  void overflow(const std::function<void()>& changes) {
    dropping_ = true;
    changes();
    dropping_ = false;
    queue_.push_back(Event{-1, IN_Q_OVERFLOW, 0, {}});
  }
  // The root's own watch, and that of the folder that holds it.
  void tell_root(std::uint32_t mask) { queue_.push_back(Event{by_key_.at(kRootKey), mask, 0, {}}); }
  void tell_parent(std::uint32_t mask, const std::string& entry) {
    queue_.push_back(Event{parent_watch_, mask, 0, entry});
  }

  platform::Status open() override { return {}; }

  platform::Result<std::size_t> read(char* buffer, std::size_t size) override {
    std::size_t used = 0;
    while (!queue_.empty()) {
      const Event& next = queue_.front();
      const std::size_t length = next.name.empty() ? 0 : (next.name.size() / 16 + 1) * 16;
      if (used + sizeof(inotify_event) + length > size) break;
      inotify_event event{};
      event.wd = next.watch;
      event.mask = next.mask;
      event.cookie = next.cookie;
      event.len = static_cast<std::uint32_t>(length);
      std::memcpy(buffer + used, &event, sizeof event);
      std::memset(buffer + used + sizeof event, 0, length);
      std::memcpy(buffer + used + sizeof event, next.name.data(), next.name.size());
      used += sizeof event + length;
      queue_.pop_front();
    }
    if (used == 0) return platform::Error{EAGAIN, {}};
    return used;
  }

  // The kernel watches by inode: a folder watched again keeps its id.
  platform::Result<int> watch(const Folder&, const std::string& relative,
                              const std::string&) override {
    const std::uint64_t key = relative.empty() ? kRootKey : tree_.inode(relative);
    if (key == 0 || (key != kRootKey && !tree_.is_dir(relative))) {
      return platform::Error{ENOENT, {}};
    }
    auto [slot, fresh] = by_key_.try_emplace(key, next_watch_);
    if (fresh) ++next_watch_;
    return slot->second;
  }
  platform::Result<int> watch_path(const std::string&, std::uint32_t) override {
    return parent_watch_ = next_watch_++;
  }
  void unwatch(int watch) override {
    std::erase_if(by_key_, [&](const auto& kept) { return kept.second == watch; });
  }
  std::optional<std::uint64_t> inode(const Folder&, const std::string& relative) override {
    const std::uint64_t inode = tree_.inode(relative);
    if (inode == 0) return std::nullopt;
    return inode;
  }
  std::optional<std::uint64_t> folder_inode(const std::string& path) override {
    return platform::folder_inode(path);
  }
  platform::Result<std::shared_ptr<const Folder>> open_folder(const std::string& path) override {
    return Folder::open(path);
  }
  platform::Result<std::string> real_path(const std::string& path) override { return path; }
  TreeIndex::Lister lister() override { return tree_.lister(); }

 private:
  struct Event {
    int watch;
    std::uint32_t mask;
    std::uint32_t cookie;
    std::string name;
  };
  static std::string parent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
  }
  static std::string name(const std::string& path) { return path.substr(path.rfind('/') + 1); }
  void tell(const std::string& folder, std::uint32_t mask, const std::string& entry,
            std::uint32_t cookie = 0) {
    const std::uint64_t key = folder.empty() ? kRootKey : tree_.inode(folder);
    auto watched = by_key_.find(key);
    if (dropping_ || watched == by_key_.end()) return;
    queue_.push_back(Event{watched->second, mask, cookie, entry});
  }

  test::MemoryTree& tree_;
  std::deque<Event> queue_;
  std::map<std::uint64_t, int> by_key_;
  int next_watch_ = 1;
  int parent_watch_ = -1;
  std::uint32_t cookie_ = 0;
  bool dropping_ = false;
};

using Said = std::vector<std::string>;
using States = std::vector<std::pair<WatchState, std::string>>;

class Inotify : public ::testing::Test {
 protected:
  // The root is a real folder, for its identity; what it holds is in memory.
  void start() {
    tree_.make("keep/a.part");
    tree_.make("keep/b.sh");
    tree_.make("other", true);
    watch_.schedule(told_, root_.path());
    watch_.start();
    watch_.deliver();
  }
  Said step() {
    told_.said.clear();
    EXPECT_TRUE(watch_.take_in());
    watch_.deliver();
    return told_.said;
  }

  test::TempDir root_;
  test::MemoryTree tree_;
  MemoryKernel kernel_{tree_};
  test::Told told_{root_.path()};
  InotifyWatch watch_{kernel_};
};

// The kernel's news of each change, taken in: what came is told once, a
// rename as the move it is, and what a new folder holds with it, even what
// came into it before its watch.
TEST_F(Inotify, EachChangeIsToldOnceAndARenameAsAMove) {
  start();
  EXPECT_EQ(told_.said, Said{});
  const struct {
    const char* what;
    std::function<void()> change;
    Said said;
  } cases[] = {
      {"a file made", [&] { kernel_.make("keep/new.sh"); }, {"+keep/new.sh"}},
      {"a download renamed into place",
       [&] { kernel_.rename("keep/a.part", "keep/a.sh"); },
       {"keep/a.part>keep/a.sh"}},
      {"a folder made, and a file in it before its watch",
       [&] {
         kernel_.make("new", true);
         kernel_.make("new/x.sh");
       },
       {"+new/", "+new/x.sh"}},
      {"a folder moved, with what it held",
       [&] { kernel_.rename("new", "other/new"); },
       {"new/>other/new/"}},
      {"a file in the moved folder, by its watch",
       [&] { kernel_.make("other/new/y.sh"); },
       {"+other/new/y.sh"}},
      {"a file deleted", [&] { kernel_.remove("keep/b.sh"); }, {"-keep/b.sh"}},
      {"nothing", [] {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    EXPECT_EQ(step(), c.said);
  }
}

// When the kernel dropped news, the tree is read again once its queue is
// read to its end: what came meanwhile is told, what went is said gone, a
// rename whose second half was dropped is a deletion and a creation, and
// every folder keeps a watch that tells what comes next.
TEST_F(Inotify, AfterAnOverflowTheTreeIsReadAgainAndStillWatched) {
  const struct {
    const char* what;
    std::function<void(MemoryKernel&, test::MemoryTree&)> lost;
    Said said;
  } cases[] = {
      {"a file made", [](auto&, auto& t) { t.make("keep/new.sh"); }, {"+keep/new.sh"}},
      {"a folder made, with a file",
       [](auto&, auto& t) { t.make("new/x.sh"); },
       {"+new/", "+new/x.sh"}},
      {"a file deleted", [](auto&, auto& t) { t.remove("keep/b.sh"); }, {"-keep/b.sh"}},
      {"a file replaced under its name",
       [](auto&, auto& t) {
         t.remove("keep/b.sh");
         t.make("keep/b.sh");
       },
       {"-keep/b.sh", "+keep/b.sh"}},
      {"nothing", [](auto&, auto&) {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir root;
    test::MemoryTree tree;
    tree.make("keep/a.part");
    tree.make("keep/b.sh");
    MemoryKernel kernel(tree);
    test::Told told(root.path());
    InotifyWatch watch(kernel);
    watch.schedule(told, root.path());
    watch.start();
    kernel.overflow([&] { c.lost(kernel, tree); });
    ASSERT_TRUE(watch.take_in());
    watch.deliver();
    EXPECT_EQ(told.said, c.said);

    told.said.clear();
    kernel.make("keep/after.sh");
    ASSERT_TRUE(watch.take_in());
    watch.deliver();
    EXPECT_EQ(told.said, Said{"+keep/after.sh"});
  }
}

// A rename whose first half was read before the kernel dropped the second:
// its entry left its old name, and what is under the new one is new.
TEST_F(Inotify, ARenameCutInTwoByAnOverflowIsAGoingAndACreation) {
  start();
  kernel_.rename("keep/a.part", "keep/a.sh", false);
  EXPECT_EQ(step(), (Said{"-keep/a.part", "+keep/a.sh"}));
}

// Downloads gone from its path is said once; back, as the same folder, what
// came meanwhile is told and what it held is not told again.
TEST_F(Inotify, DownloadsLostAndBackTellsOnlyWhatCameMeanwhile) {
  namespace fs = std::filesystem;
  const std::string root = root_.path();
  start();
  fs::rename(root, root + ".away");
  kernel_.tell_root(IN_MOVE_SELF);
  EXPECT_EQ(step(), Said{});
  EXPECT_EQ(told_.states, (States{{WatchState::lost, root}}));

  tree_.make("keep/new.sh");
  fs::rename(root + ".away", root);
  kernel_.tell_parent(IN_MOVED_TO | IN_ISDIR, fs::path(root).filename().string());
  EXPECT_EQ(step(), Said{"+keep/new.sh"});
  EXPECT_EQ(told_.states, (States{{WatchState::lost, root}, {WatchState::back, root}}));
  kernel_.make("keep/after.sh");
  EXPECT_EQ(step(), Said{"+keep/after.sh"});

  // Another folder takes its name, with what it has held for long: none of
  // that is new; what comes into it afterwards is.
  tree_.age("keep");
  fs::create_directory(root + ".other");
  fs::rename(root, root + ".old");
  kernel_.tell_root(IN_MOVE_SELF);
  EXPECT_EQ(step(), Said{});
  fs::rename(root + ".other", root);
  kernel_.tell_parent(IN_MOVED_TO | IN_ISDIR, fs::path(root).filename().string());
  EXPECT_EQ(step(), Said{});
  kernel_.make("keep/later.sh");
  EXPECT_EQ(step(), Said{"+keep/later.sh"});
  EXPECT_EQ(told_.states.size(), 4u);
  fs::remove_all(root + ".old");
}

// What is made while the first reading walks the tree is told once: from
// the listing that finds it new, or from its news if the listing came
// before it.
TEST_F(Inotify, WhatIsMadeWhileTheFirstReadingWalksIsToldOnce) {
  tree_.while_listing("keep", [&] {
    kernel_.make("keep/during.sh");   // watched, and listed after
    kernel_.make("other/during.sh");  // listed after, not watched yet
    kernel_.make("late.sh");          // in the root, listed before
  });
  start();
  EXPECT_EQ(told_.said, (Said{"+keep/during.sh", "+other/during.sh"}));
  EXPECT_EQ(step(), Said{"+late.sh"});
  EXPECT_EQ(step(), Said{});
}

}  // namespace
}  // namespace tovrel::watch
