#include "watch/engine.hpp"

namespace tovrel::platform {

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

void Engine::hold_root(std::shared_ptr<const Folder> folder) {
  index_->hold_root(folder);
  root_folder_.store(std::move(folder));
}

const Folder& Engine::open_root(Failure failure) {
  require_scheduled(handler_);
  TreeNode& root = index_->root();
  int error = 0;
  auto folder = Folder::open(root.name, error);
  if (!folder) throw failure(root.name, error);
  root.inode = folder->id();
  hold_root(folder);
  return *folder;
}

void Engine::first_reading(Failure failure) {
  TreeNode& root = index_->root();
  starting_ = true;
  index_->quiet_since(quiet_stamp());
  index_->scan(root, TreeIndex::Scan::quiet);
  starting_ = false;
  if (startup_error_ != 0) throw failure(root.name, startup_error_);
}

bool Engine::root_failed_at_start(const TreeNode& dir, int error) {
  if (!starting_ || dir.parent != nullptr) return false;
  starting_failed(error);
  return true;
}

bool Engine::reveal(TreeNode& dir, std::string_view name) {
  return index_->reveal(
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
  if (told_.insert(path).second) handler_->on_watch_state(state, path, error);
}

void Engine::lose_root(bool removed) {
  lost_ = true;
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
  const std::uint64_t inode = folder->id();
  hold_root(std::move(folder));
  lost_ = false;
  if (inode != root.inode) root.children.clear();
  root.inode = inode;
  handler_->on_watch_state(WatchState::back, root.name, 0);
  index_->scan(root, TreeIndex::Scan::report_new, TreeIndex::Reread::subtree);
}

}  // namespace tovrel::platform
