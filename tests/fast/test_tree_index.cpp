#include <gtest/gtest.h>

#include <map>
#include <random>

#include "watch/tree_index.hpp"

namespace tovrel::watch {
namespace {

class Ignore final : public TreeObserver {
 public:
  bool watch(TreeNode&, const std::string&) override { return true; }
  void unwatch(TreeNode&) override {}
  void listed_new(const std::string&, bool, std::uint64_t) override {}
  std::unique_ptr<TreeNode> moved_here(const std::string&, const DirEntry&) override {
    return nullptr;
  }
  void unreadable(TreeNode&, const std::string&, int) override {}
};

// A backend told only "something changed in this folder" reads again the
// deepest folder the index knows on that path.
TEST(TreeIndex, NearestIsTheDeepestKnownFolderOnThePath) {
  Ignore observer;
  TreeIndex index("/home/u/Downloads", observer);
  TreeNode& a = *index.add(index.root(), "a", true, 1);
  TreeNode& b = *index.add(a, "b", true, 2);
  index.add(b, "file.sh", false, 3);
  const struct {
    std::string path;
    const TreeNode* nearest;
  } cases[] = {
      {"/home/u/Downloads", &index.root()},
      {"/home/u/Downloads/", &index.root()},
      {"/home/u/Downloads/a", &a},
      {"/home/u/Downloads/a/b/", &b},
      {"/home/u/Downloads/a/b/new/deeper", &b},  // not known yet: its known parent
      {"/home/u/Downloads/a/b/file.sh", &b},     // a file: its folder
      {"/home/u/Downloads/x/b", &index.root()},  // unknown at the first step
      {"/home/u/Downloadsx/a", &index.root()},   // beside the root, not in it
      {"/elsewhere", &index.root()},
  };
  for (const auto& c : cases) EXPECT_EQ(&index.nearest(c.path), c.nearest) << c.path;
}

// A folder's entries through a long life: names come and go many times over
// (the taken-out slots must never fill the table), files and folders share
// it, and what is in it is always exactly what was put and not taken. Few
// names (searched one by one), about as many as a table is made for (back
// and forth), many; inodes of every width, names short and long.
TEST(Children, KeepExactlyWhatWasPutAndNotTakenThroughChurn) {
  for (const unsigned names : {8u, 20u, 300u}) {
    SCOPED_TRACE(names);
    Children children;
    std::map<std::string, std::uint64_t> truth;  // name -> inode; folders' inodes are odd
    std::mt19937 random(7);
    for (int step = 0; step < 20000; ++step) {
      const std::string name = (random() % 8 == 0 ? std::string(300, 'x') : "download-") +
                               std::to_string(random() % names) + ".part";
      const std::uint64_t inode =
          random() % 4 == 0 ? std::uint64_t{random()} << 32 | random() : random() % 1000000;
      switch (random() % 3) {
        case 0:
        case 1: {
          const bool is_dir = inode % 2 == 1;
          std::unique_ptr<TreeNode> replaced;
          if (is_dir) {
            auto node = std::make_unique<TreeNode>();
            node->name = name;
            node->is_dir = true;
            node->inode = inode;
            replaced = children.put(std::move(node));
          } else {
            replaced = children.put_file(name, inode, false, true);
          }
          EXPECT_EQ(replaced != nullptr, truth.contains(name)) << name;
          if (replaced) {
            EXPECT_EQ(replaced->inode, truth[name]);
          }
          truth[name] = inode;
          break;
        }
        case 2: {
          auto taken = children.take(name);
          ASSERT_EQ(taken != nullptr, truth.contains(name)) << name;
          if (taken) {
            EXPECT_EQ(taken->name, name);
            EXPECT_EQ(taken->inode, truth[name]);
            EXPECT_EQ(taken->is_dir, truth[name] % 2 == 1);
          }
          truth.erase(name);
          break;
        }
      }
    }
    std::map<std::string, std::uint64_t> held;
    for (const Entry entry : children) {
      held[std::string(entry.name())] = entry.inode();
      EXPECT_EQ(entry.is_dir(), entry.inode() % 2 == 1);
      EXPECT_EQ(entry.folder() != nullptr, entry.is_dir());
    }
    EXPECT_EQ(held, truth);
    EXPECT_EQ(children.size(), truth.size());
  }
}

// A download renamed again and again beside one file that stays, as a
// browser's partial file is: the table neither fills with what was taken
// out (a search for a name it lacks still ends) nor grows with the renames.
TEST(Children, ARenameOverAndOverKeepsToTheSizeOfWhatIsHeld) {
  Children children;
  children.put_file("stays.txt", 1, false, false);
  const std::size_t start = children.footprint();
  for (int i = 0; i < 10000; ++i) {
    const std::string part = "setup.exe." + std::to_string(i % 7) + ".part";
    children.put_file(part, 2, false, false);
    children.put(children.take(part));  // over itself: out and back in
    ASSERT_TRUE(children.take(part));
  }
  EXPECT_FALSE(children.find("absent"));
  EXPECT_EQ(children.find("stays.txt")->inode(), 1u);
  EXPECT_EQ(children.size(), 1u);
  EXPECT_LE(children.footprint(), 4 * start);
}

// A file's marks and inode are kept in its record and travel with it when it
// is taken out and put back, as a rename in flight does.
TEST(Children, AFileKeepsItsMarksOutAndBack) {
  Children children;
  children.reserve(2, 10);
  children.put_file("a.sh", 11, true, true);
  children.put_file("b.sh", 12, false, false);
  auto a = children.find("a.sh");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->quiet());
  EXPECT_TRUE(a->listed());
  a->set_quiet(false);
  // An inode longer than the one the record was made for: the view follows it.
  const std::uint64_t wide = (std::uint64_t{1} << 40) | 21;
  a->set_inode(wide);
  EXPECT_EQ(a->inode(), wide);
  EXPECT_TRUE(a->listed());
  auto taken = children.take("a.sh");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->quiet);
  EXPECT_TRUE(taken->listed);
  EXPECT_EQ(taken->inode, wide);
  EXPECT_FALSE(children.find("a.sh"));
  taken->name = "c.sh";
  EXPECT_EQ(children.put(std::move(taken)), nullptr);
  auto c = children.find("c.sh");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->inode(), wide);
  EXPECT_TRUE(c->listed());
  EXPECT_EQ(children.find("b.sh")->inode(), 12u);
}

}  // namespace
}  // namespace tovrel::watch
