#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "watch/monitor.hpp"
#include "watch/report_queue.hpp"
#include "watch/tree_index.hpp"

namespace tovrel::watch {

// What every monitor does alike, whatever tells it of changes: it holds the
// handler, the index and the queue of reports; it starts with a quiet
// reading of the tree; and it tells when Downloads is lost and when it is
// back. A backend owns one, arms its own watch, and feeds the index.
class Engine {
 public:
  void schedule(EventHandler& handler, const std::string& path, TreeObserver& observer,
                TreeIndex::Lister lister = list_directory);
  // Monitor::exclude(): found below the root each time it is held.
  void exclude(const std::string& path) { kept_out_.push_back(path); }
  std::shared_ptr<const Folder> root() const { return root_folder_.load(); }

  // The root's path as scheduled; throws when nothing was.
  const std::string& root_path() const;
  EventHandler& handler() { return *handler_; }
  TreeIndex& index() { return *index_; }
  const TreeIndex& index() const { return *index_; }
  ReportQueue& reports() { return reports_; }

  // How a backend words a failure of its own watch at start (its system's
  // limits); by default, the folder cannot be watched.
  using Failure = MonitorError (*)(const std::string& path, int error);
  static MonitorError cannot_watch(const std::string& path, int error);

  // Opens and holds the root, a link to it followed now and not again.
  // Throws when no folder was scheduled, or there is none to hold.
  const Folder& open_root(Failure failure = cannot_watch);
  // The quiet first reading of the tree; throws when the root could not be
  // watched or read meanwhile (said through starting_failed()).
  void first_reading(Failure failure = cannot_watch);
  bool starting() const { return starting_; }
  // The root could not be watched or read during the first reading.
  void starting_failed(int error) { startup_error_ = error; }
  // Whether `dir` is the root and this is the first reading, and so its
  // failure the start's (said through starting_failed()).
  bool root_failed_at_start(const TreeNode& dir, int error);

  // News says the entry `name` of `dir` came after the first reading took
  // it to have been there before: it is told, with what it holds. False
  // when the index holds no such entry.
  bool new_after_all(TreeNode& dir, std::string_view name);

  // Tells the handler of `path` in this state once, not at every look.
  void tell_once(WatchState state, const std::string& path, int error);

  // The backend's threads: `read` in `copies` threads, which deliver what
  // they read themselves, or beside the queue's own delivery thread, which
  // hands reports to `to`. join() waits for them all, once stopped.
  void start_reading(const std::function<void()>& read, int copies = 1);
  void start_delivery(EventHandler& to) { threads_.push_back(reports_.start_delivery(to)); }
  void join();

  bool lost() const { return lost_; }
  // Downloads is no longer at its path: what is still queued lies in a
  // folder that is not Downloads any more, and goes. `removed`: what it held
  // went with it, and its inode number may be handed out again. The backend
  // has taken its watches off first.
  void lose_root(bool removed);
  // Whether the folder now at the root's path may be watched: not when it
  // is a folder kept out, or inside one (said once for each such folder).
  bool may_hold(const Folder& folder);
  // A folder is at the root's path again: held, said, and read as at start.
  // The same folder renamed back keeps what the index held, and what came
  // since is told; in another, what was there before Downloads was lost is
  // not new, and what came into it since is told (by the times the system
  // keeps: as at start, news of a file the reading took as old tells it).
  void root_back(std::shared_ptr<const Folder> folder);

 private:
  void hold_root(std::shared_ptr<const Folder> folder);
  // Finds the folders kept out below the root, and says each; false when the
  // root leads to one of them, or into one.
  bool keep_out();

  EventHandler* handler_ = nullptr;
  std::unique_ptr<TreeIndex> index_;
  ReportQueue reports_;
  std::atomic<std::shared_ptr<const Folder>> root_folder_;  // for the handler's thread
  bool starting_ = false;
  int startup_error_ = 0;
  bool lost_ = false;
  std::int64_t lost_since_ =
      0;  // when the folder at the root's path went, as quiet_since() takes it
  std::vector<std::string> kept_out_;
  std::uint64_t refused_ = 0;             // the folder last refused at the root's path
  std::unordered_set<std::string> told_;  // the paths said to be unreadable
  std::vector<std::thread> threads_;
};

}  // namespace tovrel::watch
