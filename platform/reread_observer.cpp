/*
 * Collects what one round of reading found new and gone, and turns it into created, moved and
 * deleted reports. adopt() and left() only fill fresh_ and left_; settle() matches the two by
 * inode, queues the reports and empties both. It must run after the round's last adopt() and
 * left(), or a half-seen move becomes a creation and a deletion.
 */
#include "platform/reread_observer.hpp"

#include <algorithm>

namespace tovrel::platform {

namespace {
void collect_inodes(const TreeNode& dir, std::unordered_set<std::uint64_t>& inodes) {
  for (const auto& child : dir.children) {
    inodes.insert(child->inode);
    if (child->is_dir) collect_inodes(*child, inodes);
  }
}
}  // namespace

bool RereadObserver::watch(TreeNode& dir, const std::string& path) {
  (void)dir;
  (void)path;
  return true;
}

void RereadObserver::unwatch(TreeNode& dir) { (void)dir; }

std::unique_ptr<TreeNode> RereadObserver::adopt(const std::string& path, const DirEntry& entry) {
  // Which entry it is shows in settle(), when all that left is known.
  fresh_.push_back(Fresh{path, entry.inode, entry.is_dir});
  return nullptr;
}

void RereadObserver::appeared(const std::string& path, bool is_dir) {
  (void)path;  // recorded by adopt(), which comes first
  (void)is_dir;
}

void RereadObserver::left(const TreeNode& node, const std::string& path) {
  Left gone{path, node.is_dir, {}};
  // The inodes are copied here, so settle() does not need the node.
  collect_inodes(node, gone.below);
  left_.insert_or_assign(node.inode, std::move(gone));
}

void RereadObserver::settle() {
  // The slash keeps a folder moved to /a/b from claiming /a/bc.
  std::vector<std::pair<std::string, const Left*>> moved_folders;  // new path + '/', what left
  std::unordered_set<std::uint64_t> paired;
  for (const Fresh& entry : fresh_) {
    const auto within =
        std::find_if(moved_folders.begin(), moved_folders.end(),
                     [&](const auto& folder) { return entry.path.starts_with(folder.first); });
    // Contents moved along are not reported again, provided the folder precedes them in fresh_.
    if (within != moved_folders.end()) {
      if (!within->second->below.contains(entry.inode)) reports_.created(entry.path, entry.is_dir);
      continue;
    }
    // One gone file found at two new paths gives one move and one creation. An inode that returns
    // as the other kind gives a creation, and below a deletion.
    const auto gone = left_.find(entry.inode);
    if (gone == left_.end() || gone->second.is_dir != entry.is_dir ||
        paired.contains(entry.inode)) {
      reports_.created(entry.path, entry.is_dir);
      continue;
    }
    reports_.moved(gone->second.path, entry.path, entry.is_dir);
    paired.insert(entry.inode);
    if (entry.is_dir) moved_folders.emplace_back(entry.path + '/', &gone->second);
  }
  for (const auto& [inode, gone] : left_) {
    if (!paired.contains(inode)) reports_.deleted(gone.path, gone.is_dir);
  }
  fresh_.clear();
  left_.clear();
}

}  // namespace tovrel::platform
