#include "watch/reread_engine.hpp"

#include <algorithm>
#include <cerrno>

namespace tovrel::platform {

namespace {
void collect_inodes(const TreeNode& dir, std::unordered_set<std::uint64_t>& inodes) {
  for (const Entry child : dir.children) {
    inodes.insert(child.inode());
    if (child.folder()) collect_inodes(*child.folder(), inodes);
  }
}
}  // namespace

void RereadMonitor::schedule(EventHandler& handler, const std::string& path, bool recursive) {
  (void)recursive;  // the only mode there is
  engine_.schedule(handler, path, *this);
}

void RereadMonitor::first_reading() {
  engine_.open_root();
  engine_.first_reading();
}

bool RereadMonitor::root_unchanged() {
  TreeNode& root = index().root();
  const std::uint64_t inode = folder_inode(root.name);
  if (!engine_.lost() && inode == root.inode) return true;
  // Removed or renamed; or gone and another folder made under its name
  // between two looks, which is said the same way.
  if (!engine_.lost()) engine_.lose_root(false);
  if (inode == 0) return false;
  int error = 0;
  auto folder = Folder::open(root.name, error);
  if (!folder || folder->id() != inode) return false;
  engine_.root_back(std::move(folder));
  settle();
  return false;
}

void RereadMonitor::unreadable(TreeNode& dir, const std::string& path, int error) {
  if (engine_.starting() && dir.parent == nullptr) {
    engine_.starting_failed(error);
    return;
  }
  // The root gone is seen by root_unchanged(); a folder gone since its
  // parent was listed leaves the index at the next reading. Anything else is
  // said once, not at every reading.
  if (dir.parent == nullptr || error == ENOENT || error == ENOTDIR) return;
  if (said_unreadable_.insert(path).second) {
    handler().on_watch_state(WatchState::cannot_read, path, error);
  }
}

bool RereadMonitor::watch(TreeNode& dir, const std::string& path) {
  (void)dir;
  (void)path;
  return true;
}

void RereadMonitor::unwatch(TreeNode& dir) { (void)dir; }

std::unique_ptr<TreeNode> RereadMonitor::adopt(const std::string& path, const DirEntry& entry) {
  // Which entry it is shows in settle(), when all that left is known.
  fresh_.push_back(Fresh{path, entry.inode, entry.is_dir});
  return nullptr;
}

void RereadMonitor::appeared(const std::string& path, bool is_dir) {
  (void)path;  // recorded by adopt(), which comes first
  (void)is_dir;
}

void RereadMonitor::left(const Entry& entry, const std::string& path) {
  Left gone{path, entry.is_dir(), {}};
  if (entry.folder()) collect_inodes(*entry.folder(), gone.below);
  left_.insert_or_assign(entry.inode(), std::move(gone));
}

void RereadMonitor::settle() {
  std::vector<std::pair<std::string, const Left*>> moved_folders;  // new path + '/', what left
  std::unordered_set<std::uint64_t> paired;
  for (const Fresh& entry : fresh_) {
    const auto within =
        std::find_if(moved_folders.begin(), moved_folders.end(),
                     [&](const auto& folder) { return entry.path.starts_with(folder.first); });
    if (within != moved_folders.end()) {
      if (!within->second->below.contains(entry.inode)) reports().created(entry.path, entry.is_dir);
      continue;
    }
    const auto gone = left_.find(entry.inode);
    if (gone == left_.end() || gone->second.is_dir != entry.is_dir ||
        paired.contains(entry.inode)) {
      reports().created(entry.path, entry.is_dir);
      continue;
    }
    reports().moved(gone->second.path, entry.path, entry.is_dir);
    paired.insert(entry.inode);
    if (entry.is_dir) moved_folders.emplace_back(entry.path + '/', &gone->second);
  }
  for (const auto& [inode, gone] : left_) {
    if (!paired.contains(inode)) reports().deleted(gone.path, gone.is_dir);
  }
  fresh_.clear();
  left_.clear();
}

}  // namespace tovrel::platform
