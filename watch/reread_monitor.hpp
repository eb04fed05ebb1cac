#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "watch/engine.hpp"
#include "watch/monitor.hpp"
#include "watch/report_queue.hpp"
#include "watch/tree_index.hpp"

namespace tovrel::watch {

// What backends share that learn what changed by reading folders again
// (polling; FSEvents, which names only the folders): nothing to watch, and
// what came is paired with what left by inode once a round of reading is
// done, so that a rename is reported as a move.
class RereadMonitor : public Monitor, protected TreeObserver {
 public:
  // `lister` reads each folder: the system's, or a tree in memory in tests.
  explicit RereadMonitor(TreeIndex::Lister lister = list_directory) : lister_(std::move(lister)) {}
  void schedule(EventHandler& handler, const std::string& path) override;
  void exclude(const std::string& path) override { engine_.exclude(path); }
  std::shared_ptr<const Folder> root() const override { return engine_.root(); }

 protected:
  // Holds the root and reads the tree quietly; throws MonitorError when the
  // root cannot be read.
  void first_reading();
  // False when there is nothing to read now: the root is gone (said once),
  // or a folder is back at its path and was read whole (said too).
  bool root_unchanged();
  // One reading of the whole tree, told: unless the root is gone, or was
  // just read whole on its way back.
  void read_whole();
  // Reports what this round of reading found: a pair of one gone and one
  // come with the same inode is a move (entries below a moved folder move
  // with it); the rest were created or deleted.
  void settle();

  bool watch(TreeNode& dir, const std::string& path) override;
  void unwatch(TreeNode& dir) override;
  std::unique_ptr<TreeNode> moved_here(const std::string& path, const DirEntry& entry) override;
  void listed_new(const std::string& path, bool is_dir, std::uint64_t inode) override;
  void left(const Entry& entry, const std::string& path) override;
  void unreadable(TreeNode& dir, const std::string& path, int error) override;

  const std::string& root_path() const { return engine_.root_path(); }
  EventHandler& handler() { return engine_.handler(); }
  TreeIndex& index() { return engine_.index(); }
  ReportQueue& reports() { return engine_.reports(); }
  bool new_after_all(TreeNode& dir, std::string_view name) {
    return engine_.new_after_all(dir, name);
  }
  // Starts handing reports to `to`, and `read` on a thread of its own when
  // there is one; join() ends them both.
  void start_threads(EventHandler& to, const std::function<void()>& read = {});

 public:
  void join() override;

 private:
  Engine engine_;
  TreeIndex::Lister lister_;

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

  // What this round found, paired with what left, by the order found.
  struct Pairing {
    std::vector<const Left*> came_from;  // what left, for what is a move
    std::vector<bool> held_before;       // below a moved folder, and there before
    std::unordered_set<std::uint64_t> paired;
  };
  Pairing pair_moves() const;
  void tell_found(const Pairing& pairing);

  std::vector<Fresh> fresh_;
  std::unordered_map<std::uint64_t, Left> left_;
};

}  // namespace tovrel::watch
