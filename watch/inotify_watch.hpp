#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/thread_safety.hpp"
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
  // MonitorError when it cannot. The starting thread, before the reading
  // threads start.
  void start() TOVREL_EXCLUDES(reading_);
  // Takes in what the kernel has queued, and what is due. False once
  // reading is over. A reading thread.
  bool take_in() TOVREL_EXCLUDES(reading_);
  // Hands what was taken in to the handler. A reading thread, with nothing
  // held: the other one reads meanwhile.
  void deliver() { engine_.reports().deliver_queued(engine_.handler()); }
  // How long the kernel may be waited for before something is due: -1 for
  // as long as it takes. A reading thread.
  int poll_timeout() TOVREL_EXCLUDES(reading_);
  // Reading failed: said once, whichever reading thread finds it.
  void stop_reading(int error) TOVREL_EXCLUDES(reading_);

 private:
  bool watch(TreeNode& dir, const std::string& path) TOVREL_REQUIRES(reading_) override;
  void unwatch(TreeNode& dir) TOVREL_REQUIRES(reading_) override;
  void listed_new(const std::string& path, bool is_dir, std::uint64_t inode)
      TOVREL_REQUIRES(reading_) override;
  std::unique_ptr<TreeNode> moved_here(const std::string& path, const DirEntry& entry)
      TOVREL_REQUIRES(reading_) override;
  void unreadable(TreeNode& dir, const std::string& path, int error)
      TOVREL_REQUIRES(reading_) override;
  void left(const Entry& entry, const std::string& path) TOVREL_REQUIRES(reading_) override;

  int root_watch(const Folder& folder) TOVREL_REQUIRES(reading_);
  std::optional<std::uint64_t> inode_of(const TreeNode& dir, const std::string& name) const;
  bool moved_unsaid(TreeNode& before, TreeNode& dir) TOVREL_REQUIRES(reading_);
  void cannot_read(TreeNode& dir, WatchState state, const std::string& path, int error)
      TOVREL_REQUIRES(reading_);
  bool watch_failed(TreeNode& dir, const std::string& path, int error) TOVREL_REQUIRES(reading_);
  void stopped_reading(int error) TOVREL_REQUIRES(reading_);
  bool drain() TOVREL_REQUIRES(reading_);
  void handle(const inotify_event& event) TOVREL_REQUIRES(reading_);
  void parent_news(const inotify_event& event) TOVREL_REQUIRES(reading_);
  void attributes_changed(TreeNode& dir, const std::string& name) TOVREL_REQUIRES(reading_);
  void root_gone(TreeNode& root, std::uint32_t mask) TOVREL_REQUIRES(reading_);
  void created(TreeNode& dir, const std::string& name, bool is_dir) TOVREL_REQUIRES(reading_);
  void deleted(TreeNode& dir, const std::string& name) TOVREL_REQUIRES(reading_);
  void moved_from(TreeNode& dir, const std::string& name, bool is_dir, std::uint32_t cookie)
      TOVREL_REQUIRES(reading_);
  void moved_to(TreeNode& dir, const std::string& name, bool is_dir, std::uint32_t cookie)
      TOVREL_REQUIRES(reading_);
  void add_new(TreeNode& dir, const std::string& name, bool is_dir) TOVREL_REQUIRES(reading_);
  bool listed_already(TreeNode& dir, const std::string& name) TOVREL_REQUIRES(reading_);
  void came_in(TreeNode& dir, const std::string& name, bool is_dir) TOVREL_REQUIRES(reading_);
  void rename(RenamePairs::Half from, TreeNode& dir, const std::string& name, bool is_dir)
      TOVREL_REQUIRES(reading_);
  void moved_out(RenamePairs::Half& half) TOVREL_REQUIRES(reading_);
  void list_fresh_folders() TOVREL_REQUIRES(reading_);
  void rescan_folders() TOVREL_REQUIRES(reading_);
  void resync() TOVREL_REQUIRES(reading_);
  void poll_folders(Clock::time_point now) TOVREL_REQUIRES(reading_);
  void lose_root(bool removed) TOVREL_REQUIRES(reading_);
  void watch_parents(std::uint32_t mask) TOVREL_REQUIRES(reading_);
  void root_news(std::uint32_t mask) TOVREL_REQUIRES(reading_);
  void look_for_root() TOVREL_REQUIRES(reading_);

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
    // While it lives, nothing is put back.
    class HoldBack {
     public:
      explicit HoldBack(Relist& relist) : relist_(relist) { relist_.listing_ = true; }
      ~HoldBack() { relist_.listing_ = false; }
      HoldBack(const HoldBack&) = delete;
      HoldBack& operator=(const HoldBack&) = delete;

     private:
      Relist& relist_;
    };
    // Lists each, one at a time: a listing may free folders still to come,
    // which erase() takes off the list before they are freed.
    template <typename List>
    void list_each(List&& list) {
      const HoldBack holding(*this);
      while (!folders_.empty()) {
        TreeNode* dir = *folders_.begin();
        folders_.erase(folders_.begin());
        list(*dir);
      }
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

  // One of the backend's threads reads at a time, and start() before them.
  platform::Mutex reading_;

  InotifySystem& system_;
  // Its index and its state are the reading thread's, under reading_; its
  // report queue and its root may be reached from any thread.
  Engine engine_;
  std::unordered_map<int, TreeNode*> by_watch_ TOVREL_GUARDED_BY(reading_);
  RenamePairs half_moves_ TOVREL_GUARDED_BY(reading_);
  // Called by half_moves_, so with reading_ held.
  const RenamePairs::Unpaired moved_out_ = [this](RenamePairs::Half& half)
                                               TOVREL_REQUIRES(reading_) { moved_out(half); };
  Relist relist_ TOVREL_GUARDED_BY(reading_);
  std::vector<FreshFolder> fresh_folders_ TOVREL_GUARDED_BY(reading_);
  // Looked at again when their mode changes.
  std::unordered_set<TreeNode*> unreadable_ TOVREL_GUARDED_BY(reading_);
  // The kernel dropped events; re-read once the queue is empty.
  bool overflowed_ TOVREL_GUARDED_BY(reading_) = false;
  PolledFolders polled_ TOVREL_GUARDED_BY(reading_);         // folders beyond the watch limit
  Clock::time_point next_look_ TOVREL_GUARDED_BY(reading_);  // for a lost root
  // Something of the root's name came into its parent.
  bool root_hint_ TOVREL_GUARDED_BY(reading_) = false;
  // Downloads', and that of the folder it leads to.
  std::unordered_set<std::string> root_names_ TOVREL_GUARDED_BY(reading_);
  // Of the folders that hold them.
  std::unordered_set<int> parent_watches_ TOVREL_GUARDED_BY(reading_);
  bool stopped_ TOVREL_GUARDED_BY(reading_) = false;  // reading failed, and it was said
};

}  // namespace tovrel::watch
