#include <gtest/gtest.h>

#include "platform/tree_index.hpp"

namespace tovrel::platform {
namespace {

class Ignore final : public TreeObserver {
 public:
  bool watch(TreeNode&, const std::string&) override { return true; }
  void unwatch(TreeNode&) override {}
  void appeared(const std::string&, bool) override {}
  std::unique_ptr<TreeNode> adopt(const std::string&, const DirEntry&) override { return nullptr; }
  void unreadable(TreeNode&, const std::string&, int) override {}
};

// A backend told only "something changed in this folder" reads again the
// deepest folder the index knows on that path.
TEST(TreeIndex, NearestIsTheDeepestKnownFolderOnThePath) {
  Ignore observer;
  TreeIndex index("/home/u/Downloads", observer);
  TreeNode& a = index.add(index.root(), "a", true, 1);
  TreeNode& b = index.add(a, "b", true, 2);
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

}  // namespace
}  // namespace tovrel::platform
