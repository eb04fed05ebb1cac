/*
 * Holds what a watch keeps between events: the index of the tree, the queue of reports, the open
 * folder at the root's path and whether that folder is lost. schedule() makes the index, so it
 * comes first; open_root() then settles what is excluded and holds the folder, and first_reading()
 * fills the index without telling of what was there. Later, lose_root() notes the time and drops
 * queued reports, and root_back() uses the folder's id and that time to choose between comparing
 * with the old index and reading afresh.
 */
#include "watch/engine.hpp"
#include "platform/path_names.hpp"

#include <algorithm>
#include <utility>

namespace tovrel::watch {

void Engine::schedule(EventHandler& handler, const std::string& path, TreeObserver& observer,
                      TreeIndex::Lister lister) {
  handler_ = &handler;
  index_ = std::make_unique<TreeIndex>(path, observer, std::move(lister));
}

const std::string& Engine::root_path() const {
  require_scheduled(handler_);
  return index_->root().name;
}

MonitorError Engine::cannot_watch(const std::string& path, int error) {
  return MonitorError(WatchState::cannot_watch, path, error);
}

// The index gets its copy before the pointer is moved into the atomic, which root() loads; null
// lets go of both.
void Engine::hold_root(std::shared_ptr<const Folder> folder) {
  index_->hold_root(folder);
  root_folder_.store(std::move(folder));
}

const Folder& Engine::open_root(Failure failure) {
  require_scheduled(handler_);
  TreeNode& root = index_->root();
  auto folder = Folder::open(root.name);
  if (!folder) throw failure(root.name, folder.error());
  if (!keep_out()) throw MonitorError(WatchState::kept_folder, root.name, 0);
  root.inode = (*folder)->id();
  hold_root(*folder);
  return **folder;
}

// Starts from no exclusions, because a link at the root's path may lead elsewhere each time it is
// held. The first loop only refuses, so a refused root tells of no folder left out.
bool Engine::keep_out() {
  const std::string& root = index_->root().name;
  index_->include_all();
  for (const std::string& path : kept_out_) {
    if (platform::leads_into(root, path)) return false;
  }
  for (const std::string& path : kept_out_) {
    if (const auto inside = platform::path_below(root, path)) {
      index_->exclude(*inside);
      handler_->on_watch_state(WatchState::left_out, path, 0);
    }
  }
  // Downloads a link into a folder that holds it (the home folder): the link
  // itself lies in the tree, and is no download.
  if (root.find_last_of("/\\") == std::string::npos) return true;
  const auto real_root = platform::real_path(root);
  const auto real_parent = platform::real_path(platform::folder_part(root, "/\\"));
  if (real_root && real_parent) {
    const std::string link = *real_parent + "/" + std::string(platform::last_name(root, "/\\"));
    // With root /home/u/Downloads linking to /home/u, link is /home/u/Downloads and "Downloads" is
    // excluded. A plain folder equals its real path and fails the size test; the separator test
    // keeps /home/u2 from passing as inside /home/u.
    if (link.size() > real_root->size() + 1 && link.starts_with(*real_root) &&
        (link[real_root->size()] == '/' || link[real_root->size()] == '\\')) {
      index_->exclude(link.substr(real_root->size() + 1));
    }
  }
  return true;
}

bool Engine::may_hold(const Folder& folder) {
  // Its exclusions are found again once it is held (root_back).
  for (const std::string& path : kept_out_) {
    if (platform::leads_into(index_->root().name, path)) {
      if (std::exchange(refused_, folder.id()) != folder.id()) {
        handler_->on_watch_state(WatchState::kept_folder, index_->root().name, 0);
      }
      return false;
    }
  }
  // Forgotten once a folder is accepted, so the same one refused later is said again.
  refused_ = 0;
  return true;
}

void Engine::first_reading(Failure failure) {
  TreeNode& root = index_->root();
  starting_ = true;
  index_->quiet_since(quiet_stamp());
  index_->scan(root, TreeIndex::Scan::quiet);
  starting_ = false;
  // A failure during the scan arrives through starting_failed(), so it is thrown only here.
  if (startup_error_ != 0) throw failure(root.name, startup_error_);
}

bool Engine::root_failed_at_start(const TreeNode& dir, int error) {
  if (!starting_ || dir.parent != nullptr) return false;
  starting_failed(error);
  return true;
}

bool Engine::new_after_all(TreeNode& dir, std::string_view name) {
  return index_->new_after_all(
      dir, name, [this](const std::string& path, bool is_dir) { reports_.created(path, is_dir); });
}

void Engine::start_reading(const std::function<void()>& read, int copies) {
  for (int i = 0; i < copies; ++i) threads_.emplace_back(read);
}

void Engine::join() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void Engine::tell_once(WatchState state, const std::string& path, int error) {
  // Keyed by path alone: a second state for the same path stays unsaid.
  if (told_.insert(path).second) handler_->on_watch_state(state, path, error);
}

void Engine::lose_root(bool removed) {
  lost_ = true;
  // The folder that went was removed or renamed then, or changed later still:
  // no later than that, anything that comes under its name is new.
  const auto was = root_folder_.load();
  const std::int64_t changed = was ? was->changed() : 0;
  // With changed 900 and a stamp of 1000, 900 is kept; 0 means no time is known, and the stamp is
  // used.
  lost_since_ = changed > 0 ? std::min(changed, quiet_stamp()) : quiet_stamp();
  hold_root(nullptr);
  reports_.drop_all();
  TreeNode& root = index_->root();
  if (removed) {
    root.children.clear();
    root.inode = 0;
  }
  handler_->on_watch_state(WatchState::lost, root.name, 0);
}

void Engine::root_back(std::shared_ptr<const Folder> folder) {
  TreeNode& root = index_->root();
  // Taken before the pointer is moved away on the next line.
  const std::uint64_t inode = folder->id();
  hold_root(std::move(folder));
  lost_ = false;
  handler_->on_watch_state(WatchState::back, root.name, 0);
  keep_out();
  if (inode == root.inode) {
    index_->scan(root, TreeIndex::Scan::report_new, TreeIndex::Reread::subtree);
    return;
  }
  root.children.clear();
  root.inode = inode;
  index_->quiet_since(lost_since_);
  index_->scan(root, TreeIndex::Scan::quiet, TreeIndex::Reread::subtree);
}

}  // namespace tovrel::watch
