#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "watch/engine.hpp"
#include "watch/monitor.hpp"
#include "watch/polled_folders.hpp"
#include "watch/rename_pairs.hpp"
#include "watch/report_queue.hpp"
#include "watch/tree_index.hpp"

struct inotify_event;

namespace tovrel::watch {

// What the inotify watch asks of the system: the kernel's queue and its
// watches, and the disk beneath the held root. The backend gives the real
// ones; tests give a tree in memory and events written by hand.
class InotifySystem {
 public:
  virtual ~InotifySystem() = default;
  // Readies the kernel's queue.
  virtual platform::Status open() = 0;
  // Reads queued events into `buffer`: the bytes read, or why not (EAGAIN
  // when none are left).
  virtual platform::Result<std::size_t> read(char* buffer, std::size_t size) = 0;
  // Watches the folder `relative` below the held `root`, reached through
  // real folders only: the watch's id, or why not (ENOENT also when a link
  // or a file is where the folder was).
  virtual platform::Result<int> watch(const Folder& root, const std::string& relative,
                                      const std::string& path) = 0;
  // Adds `mask` to what the folder at `path` is asked to tell (the folders
  // that hold the root): the watch's id, or why not.
  virtual platform::Result<int> watch_path(const std::string& path, std::uint32_t mask) = 0;
  virtual void unwatch(int watch) = 0;
  // The inode of `relative` below `root`, links not followed; nullopt when
  // it cannot be read.
  virtual std::optional<std::uint64_t> inode(const Folder& root, const std::string& relative) = 0;
  // The inode of the folder at `path`; nullopt when there is none.
  virtual std::optional<std::uint64_t> folder_inode(const std::string& path) = 0;
  virtual platform::Result<std::shared_ptr<const Folder>> open_folder(const std::string& path) = 0;
  virtual platform::Result<std::string> real_path(const std::string& path) = 0;
  virtual TreeIndex::Lister lister() = 0;
};

// inotify's own limits, as every backend reports them.
MonitorError inotify_failure(const std::string& path, int error);

// The Linux watch: inotify's events are hints for the index, which decides
// what is new. It pairs renames through RenamePairs, lists new folders once
// the queue is read, reads the whole tree again when the kernel dropped
// events, falls back to PolledFolders past the watch limit, and looks for
// Downloads when it is lost. It has no thread of its own: the backend's
// threads call take_in() and deliver() when the kernel has news, and tests
// call them by hand.
class InotifyWatch final : private TreeObserver {
 public:
  using Clock = std::chrono::steady_clock;

  explicit InotifyWatch(InotifySystem& system) : system_(system) {}
  void schedule(EventHandler& handler, const std::string& path);
  void exclude(const std::string& path) { engine_.exclude(path); }
  std::shared_ptr<const Folder> root() const { return engine_.root(); }
  Engine& engine() { return engine_; }

  // Holds and watches the root and reads the tree quietly; throws
  // MonitorError when it cannot.
  void start();
  // Takes in what the kernel has queued, and what is due. False once
  // reading is over.
  bool take_in();
  // Hands what was taken in to the handler.
  void deliver() { engine_.reports().deliver_queued(engine_.handler()); }
  // How long the kernel may be waited for before something is due: -1 for
  // as long as it takes.
  int poll_timeout();
  // Reading failed: said once, whichever thread finds it.
  void stop_reading(int error);

 private:
  bool watch(TreeNode& dir, const std::string& path) override;
  void unwatch(TreeNode& dir) override;
  void listed_new(const std::string& path, bool is_dir, std::uint64_t inode) override;
  std::unique_ptr<TreeNode> moved_here(const std::string& path, const DirEntry& entry) override;
  void unreadable(TreeNode& dir, const std::string& path, int error) override;
  void left(const Entry& entry, const std::string& path) override;

  int root_watch(const Folder& folder);
  std::optional<std::uint64_t> inode_of(const TreeNode& dir, const std::string& name) const;
  bool moved_unsaid(TreeNode& before, TreeNode& dir);
  void cannot_read(TreeNode& dir, WatchState state, const std::string& path, int error);
  bool watch_failed(TreeNode& dir, const std::string& path, int error);
  void stopped_reading(int error);
  bool drain();
  void handle(const inotify_event& event);
  void parent_news(const inotify_event& event);
  void attributes_changed(TreeNode& dir, const std::string& name);
  void root_gone(TreeNode& root, std::uint32_t mask);
  void created(TreeNode& dir, const std::string& name, bool is_dir);
  void deleted(TreeNode& dir, const std::string& name);
  void moved_from(TreeNode& dir, const std::string& name, bool is_dir, std::uint32_t cookie);
  void moved_to(TreeNode& dir, const std::string& name, bool is_dir, std::uint32_t cookie);
  void add_new(TreeNode& dir, const std::string& name, bool is_dir);
  bool listed_already(TreeNode& dir, const std::string& name);
  void came_in(TreeNode& dir, const std::string& name, bool is_dir);
  void rename(RenamePairs::Half from, TreeNode& dir, const std::string& name, bool is_dir);
  void moved_out(RenamePairs::Half& half);
  void list_fresh_folders();
  void rescan_folders();
  void resync();
  void poll_folders(Clock::time_point now);
  void lose_root(bool removed);
  void watch_parents(std::uint32_t mask);
  void root_news(std::uint32_t mask);
  void look_for_root();

  // Folders to list again once the kernel's queue is read to its end. What
  // the watch's own listings (these, or the polled folders) find is not put
  // back: two names of one folder, as bind mounts make, would take it from
  // each other for ever, and a folder that fails a second time is gone.
  class Relist {
   public:
    void add(TreeNode* dir) {
      if (!listing_) folders_.insert(dir);
    }
    void erase(TreeNode* dir) { folders_.erase(dir); }
    bool listing() const { return listing_; }
    // Runs `list` with nothing put back meanwhile.
    template <typename List>
    void hold_back(List&& list) {
      listing_ = true;
      list();
      listing_ = false;
    }
    // Lists each, one at a time: a listing may free folders still to come,
    // which erase() takes off the list before they are freed.
    template <typename List>
    void list_each(List&& list) {
      hold_back([&] {
        while (!folders_.empty()) {
          TreeNode* dir = *folders_.begin();
          folders_.erase(folders_.begin());
          list(*dir);
        }
      });
    }

   private:
    std::unordered_set<TreeNode*> folders_;
    bool listing_ = false;
  };

  // Made, to be listed once the queue is read; what they hold is reported
  // right after them.
  struct FreshFolder {
    TreeNode* dir;
    ReportQueue::Position made;
  };

  InotifySystem& system_;
  Engine engine_;
  std::unordered_map<int, TreeNode*> by_watch_;
  RenamePairs half_moves_;
  const RenamePairs::Unpaired moved_out_ = [this](RenamePairs::Half& half) { moved_out(half); };
  Relist relist_;
  std::vector<FreshFolder> fresh_folders_;
  std::unordered_set<TreeNode*> unreadable_;  // looked at again when their mode changes
  bool overflowed_ = false;      // the kernel dropped events; re-read once the queue is empty
  PolledFolders polled_;         // folders beyond the watch limit
  Clock::time_point next_look_;  // for a lost root
  bool root_hint_ = false;       // something of the root's name came into its parent
  std::unordered_set<std::string> root_names_;  // Downloads', and that of the folder it leads to
  std::unordered_set<int> parent_watches_;      // of the folders that hold them
  bool stopped_ = false;                        // reading failed, and it was said

  // Guards all of the above: one of the backend's threads reads at a time.
  std::mutex reading_;
};

}  // namespace tovrel::watch
