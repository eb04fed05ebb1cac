#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/report_queue.hpp"
#include "platform/tree_index.hpp"

namespace tovrel::platform {

// The side of a scan for backends that learn what changed by reading
// folders again (polling; FSEvents, which names only the folders): nothing to
// watch, and what came is paired with what left by inode once a round of
// reading is done, so that a rename is reported as a move. The backend
// handles unreadable folders itself.
class RereadObserver : public TreeObserver {
 public:
  explicit RereadObserver(ReportQueue& reports) : reports_(reports) {}

  bool watch(TreeNode& dir, const std::string& path) override;
  void unwatch(TreeNode& dir) override;
  std::unique_ptr<TreeNode> adopt(const std::string& path, const DirEntry& entry) override;
  void appeared(const std::string& path, bool is_dir) override;
  void left(const TreeNode& node, const std::string& path) override;

  // Reports what this round found: a pair of one gone and one come with the
  // same inode is a move (entries below a moved folder move with it); the
  // rest were created or deleted.
  void settle();

 private:
  struct Fresh {
    std::string path;
    std::uint64_t inode;
    bool is_dir;
  };
  struct Left {
    std::string path;
    bool is_dir;
    std::unordered_set<std::uint64_t> below;  // the inodes under a folder
  };

  ReportQueue& reports_;
  std::vector<Fresh> fresh_;
  std::unordered_map<std::uint64_t, Left> left_;
};

}  // namespace tovrel::platform
