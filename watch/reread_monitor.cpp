#include "watch/reread_monitor.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string_view>
#include <unordered_map>

namespace tovrel::watch {

namespace {
void collect_inodes(const TreeNode& dir, std::unordered_set<std::uint64_t>& inodes) {
  for (const Entry child : dir.children) {
    inodes.insert(child.inode());
    if (child.folder()) collect_inodes(*child.folder(), inodes);
  }
}
}  // namespace

void RereadMonitor::start_threads(EventHandler& to, const std::function<void()>& read) {
  if (read) engine_.start_reading(read);
  engine_.start_delivery(to);
}

void RereadMonitor::join() { engine_.join(); }

void RereadMonitor::schedule(EventHandler& handler, const std::string& path) {
  engine_.schedule(handler, path, *this, lister_);
}

void RereadMonitor::first_reading() {
  engine_.open_root();
  engine_.first_reading();
  settle();
}

bool RereadMonitor::root_unchanged() {
  TreeNode& root = index().root();
  const auto inode = platform::folder_inode(root.name);
  if (!engine_.lost() && inode == root.inode) return true;
  // Removed or renamed; or gone and another folder made under its name
  // between two looks, which is said the same way.
  if (!engine_.lost()) engine_.lose_root(false);
  if (!inode) return false;
  auto folder = Folder::open(root.name);
  if (!folder || (*folder)->id() != *inode || !engine_.may_hold(**folder)) return false;
  engine_.root_back(std::move(*folder));
  settle();
  return false;
}

void RereadMonitor::read_whole() {
  if (!root_unchanged()) return;
  index().scan(index().root(), TreeIndex::Scan::report_new, TreeIndex::Reread::subtree);
  settle();
}

void RereadMonitor::unreadable(TreeNode& dir, const std::string& path, int error) {
  if (engine_.root_failed_at_start(dir, error)) return;
  // The root gone is seen by root_unchanged(); a folder gone since its
  // parent was listed leaves the index at the next reading. Anything else is
  // said once, not at every reading.
  if (dir.parent == nullptr || error == ENOENT || error == ENOTDIR) return;
  engine_.tell_once(WatchState::cannot_read, path, error);
}

bool RereadMonitor::watch(TreeNode& dir, const std::string& path) {
  (void)dir;
  (void)path;
  return true;
}

void RereadMonitor::unwatch(TreeNode& dir) { (void)dir; }

std::unique_ptr<TreeNode> RereadMonitor::moved_here(const std::string& path,
                                                    const DirEntry& entry) {
  (void)path;  // which entry it is shows in settle(), when all that left is known
  (void)entry;
  return nullptr;
}

void RereadMonitor::listed_new(const std::string& path, bool is_dir, std::uint64_t inode) {
  fresh_.push_back(Fresh{path, inode, is_dir});
}

void RereadMonitor::left(const Entry& entry, const std::string& path) {
  Left gone{path, entry.is_dir(), {}};
  if (entry.folder()) collect_inodes(*entry.folder(), gone.below);
  left_.insert_or_assign(entry.inode(), std::move(gone));
}

void RereadMonitor::settle() {
  // Which of what came is what left, moved: paired first, told after the
  // deletions, so that a deletion never takes the report of a newcomer of
  // the same name with it.
  const Pairing pairing = pair_moves();
  for (const auto& [inode, gone] : left_) {
    if (!pairing.paired.contains(inode)) reports().deleted(gone.path, gone.is_dir);
  }
  tell_found(pairing);
  fresh_.clear();
  left_.clear();
}

RereadMonitor::Pairing RereadMonitor::pair_moves() const {
  Pairing pairing;
  pairing.came_from.assign(fresh_.size(), nullptr);
  pairing.held_before.assign(fresh_.size(), false);
  std::vector<std::pair<std::string, const Left*>> moved_folders;  // new path + '/', what left
  for (std::size_t i = 0; i < fresh_.size(); ++i) {
    const Fresh& entry = fresh_[i];
    const auto within =
        std::find_if(moved_folders.begin(), moved_folders.end(),
                     [&](const auto& folder) { return entry.path.starts_with(folder.first); });
    if (within != moved_folders.end()) {
      pairing.held_before[i] = within->second->below.contains(entry.inode);
      continue;
    }
    const auto gone = left_.find(entry.inode);
    if (gone == left_.end() || gone->second.is_dir != entry.is_dir ||
        pairing.paired.contains(entry.inode)) {
      continue;
    }
    pairing.came_from[i] = &gone->second;
    pairing.paired.insert(entry.inode);
    if (entry.is_dir) moved_folders.emplace_back(entry.path + '/', &gone->second);
  }
  return pairing;
}

// In the order they were found (a folder before what it holds), but for a
// move away from a name, told before what came under that name: the queue
// applies a move to what it holds of its source.
void RereadMonitor::tell_found(const Pairing& pairing) {
  std::unordered_map<std::string_view, std::size_t> found_at;
  std::unordered_map<std::string_view, std::size_t> moving_from;
  for (std::size_t i = 0; i < fresh_.size(); ++i) {
    found_at.emplace(fresh_[i].path, i);
    if (pairing.came_from[i] != nullptr) moving_from.emplace(pairing.came_from[i]->path, i);
  }
  std::vector<bool> told(fresh_.size(), false);
  const std::function<void(std::size_t)> tell = [&](std::size_t i) {
    if (told[i]) return;
    told[i] = true;  // a swap, a ring of moves, ends here
    const Fresh& entry = fresh_[i];
    const auto slash = entry.path.rfind('/');
    if (auto folder = found_at.find(std::string_view(entry.path).substr(0, slash));
        slash != std::string::npos && folder != found_at.end()) {
      tell(folder->second);
    }
    if (auto away = moving_from.find(entry.path); away != moving_from.end()) tell(away->second);
    if (pairing.came_from[i] != nullptr) {
      reports().moved(pairing.came_from[i]->path, entry.path, entry.is_dir);
    } else if (!pairing.held_before[i]) {
      reports().created(entry.path, entry.is_dir);
    }
  };
  for (std::size_t i = 0; i < fresh_.size(); ++i) tell(i);
}

}  // namespace tovrel::watch
