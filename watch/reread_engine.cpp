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
  handler_ = &handler;
  index_ = std::make_unique<TreeIndex>(path, static_cast<TreeObserver&>(*this));
}

void RereadMonitor::hold_root(std::shared_ptr<const Folder> folder) {
  index_->hold_root(folder);
  root_folder_.store(std::move(folder));
}

void RereadMonitor::first_reading() {
  require_scheduled(handler_);
  TreeNode& root = index_->root();
  // The root may be a link to the real folder, followed now and not again.
  int error = 0;
  auto folder = Folder::open(root.name, error);
  if (!folder) throw MonitorError(WatchState::cannot_watch, root.name, error);
  root.inode = folder->id();
  hold_root(std::move(folder));
  starting_ = true;
  index_->quiet_since(quiet_stamp());
  index_->scan(root, TreeIndex::Scan::quiet);
  starting_ = false;
  if (startup_error_ != 0) throw MonitorError(WatchState::cannot_watch, root.name, startup_error_);
}

bool RereadMonitor::root_unchanged() {
  TreeNode& root = index_->root();
  const std::uint64_t inode = folder_inode(root.name);
  if (!root_lost_ && inode == root.inode) return true;
  // Removed or renamed; or gone and another folder made under its name
  // between two looks, which is said the same way.
  if (!root_lost_) {
    root_lost_ = true;
    // What is still queued lies in a folder that is not Downloads any more.
    hold_root(nullptr);
    reports_.drop_all();
    handler_->on_watch_state(WatchState::lost, root.name, 0);
  }
  if (inode == 0) return false;
  int error = 0;
  auto folder = Folder::open(root.name, error);
  if (!folder || folder->id() != inode) return false;
  hold_root(std::move(folder));
  root_lost_ = false;
  // The same folder renamed back keeps what it held; another one brought
  // everything in it.
  if (inode != root.inode) root.children.clear();
  root.inode = inode;
  handler_->on_watch_state(WatchState::back, root.name, 0);
  index_->scan(root, TreeIndex::Scan::report_new, TreeIndex::Reread::subtree);
  settle();
  return false;
}

void RereadMonitor::unreadable(TreeNode& dir, const std::string& path, int error) {
  if (starting_ && dir.parent == nullptr) {
    startup_error_ = error;
    return;
  }
  // The root gone is seen by root_unchanged(); a folder gone since its
  // parent was listed leaves the index at the next reading. Anything else is
  // said once, not at every reading.
  if (dir.parent == nullptr || error == ENOENT || error == ENOTDIR) return;
  if (said_unreadable_.insert(path).second)
    handler_->on_watch_state(WatchState::cannot_read, path, error);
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
      if (!within->second->below.contains(entry.inode)) reports_.created(entry.path, entry.is_dir);
      continue;
    }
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
