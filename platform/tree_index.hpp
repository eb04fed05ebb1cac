#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/beneath.hpp"

namespace tovrel::platform {

struct TreeNode;

// A folder's entries by name. The index holds a node for every entry of a
// large tree, so it is kept small: each name is stored once, in its node, and
// the table is made only when the first entry comes (most entries are files
// or empty folders).
class Children {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const;
    std::size_t operator()(const std::unique_ptr<TreeNode>& node) const;
  };
  struct Same {
    using is_transparent = void;
    bool operator()(const auto& a, const auto& b) const { return name(a) == name(b); }
    static std::string_view name(std::string_view name) { return name; }
    static std::string_view name(const std::unique_ptr<TreeNode>& node);
  };
  using Table = std::unordered_set<std::unique_ptr<TreeNode>, Hash, Same>;

 public:
  TreeNode* find(std::string_view name) const;
  // Puts `node` in under its name; the entry it replaces, if any, comes back.
  std::unique_ptr<TreeNode> put(std::unique_ptr<TreeNode> node);
  std::unique_ptr<TreeNode> take(std::string_view name);
  void clear() { table_.reset(); }
  bool empty() const { return !table_ || table_->empty(); }

  // The entries, in no order, as `const std::unique_ptr<TreeNode>&`.
  Table::const_iterator begin() const { return table_ ? table_->begin() : Table::const_iterator(); }
  Table::const_iterator end() const { return table_ ? table_->end() : Table::const_iterator(); }

 private:
  std::unique_ptr<Table> table_;
};

// What the monitor knows of one entry below the root. The index, not the
// kernel's events, decides what is new: an entry is reported only when the
// index did not hold it, so a folder scan and a late event for the same file
// give one report.
struct TreeNode {
  std::string name;  // the root's holds the whole root path
  TreeNode* parent = nullptr;
  std::uint64_t inode = 0;  // 0 when it could not be read
  int watch = -1;           // the backend's handle of a watched folder, -1 if none
  bool is_dir = false;
  // Found by the start-up scan and so taken to have been there before; an
  // event that shows it was created meanwhile reports it after all.
  bool quiet = false;
  // Put in by a listing, and not since by an event: a deletion read after
  // the listing may be of an entry that went before it, of the same name.
  bool listed = false;
  Children children;

  TreeNode* child(const std::string& child_name) const { return children.find(child_name); }
};

struct DirEntry {
  std::string name;
  std::uint64_t inode = 0;
  bool is_dir = false;
  bool fresh = false;  // made, or moved in, since the time the listing was given
};

// Lists one folder, reached beneath its held root through real folders
// only, without following links in it. Returns 0 or the system's error
// number (ELOOP or ENOTDIR: a link or a file is where the folder was).
// With `fresh_since` (nanoseconds of the real-time clock), entries whose
// change time is not older are marked fresh; only a folder changed since
// then costs a look at each entry.
int list_directory(const Place& folder, std::vector<DirEntry>& entries,
                   std::int64_t fresh_since = 0);

// Now, as quiet_since() takes it. A file system that stamps times with a
// coarser clock (Linux: the clock's last tick) gives what is made within a
// tick of it a time before it: that much of the window stays open, and
// nothing made before it ever looks fresh.
std::int64_t quiet_stamp();

// The file id of the folder at `path`, reached through a link if it is one;
// 0 when there is no folder there.
std::uint64_t folder_inode(const std::string& path);

// The backend's side of a scan.
class TreeObserver {
 public:
  virtual ~TreeObserver() = default;
  // Called before a folder is listed, so that nothing created during the
  // listing falls between the two. False: do not list it now.
  virtual bool watch(TreeNode& dir, const std::string& path) = 0;
  // The folder leaves the index (deleted, moved out, replaced).
  virtual void unwatch(TreeNode& dir) = 0;
  virtual void appeared(const std::string& path, bool is_dir) = 0;
  // A new entry at `path` may be one that left its old place a moment ago
  // (its move into an unwatched folder gave no event): the observer hands
  // that node back, having reported the move, or nullptr.
  virtual std::unique_ptr<TreeNode> adopt(const std::string& path, const DirEntry& entry) = 0;
  virtual void unreadable(TreeNode& dir, const std::string& path, int error) = 0;
  // An entry the index held is no longer in its folder, seen when the folder
  // is read again; called before the index lets the node go.
  virtual void left(const TreeNode& node, const std::string& path) {
    (void)node;
    (void)path;
  }
};

class TreeIndex {
 public:
  enum class Scan { quiet, report_new };
  // How much of what the index already holds is read again: nothing (only
  // new entries are added), this folder (entries gone from it are dropped,
  // for a folder no event tells about), or the whole subtree (the resync
  // after lost events).
  enum class Reread { nothing, folder, subtree };

  TreeIndex(std::string root_path, TreeObserver& observer);

  TreeNode& root() { return root_; }
  // The root folder as held now: what every listing is made beneath.
  void hold_root(std::shared_ptr<const Folder> folder) { root_folder_ = std::move(folder); }
  const std::shared_ptr<const Folder>& root_folder() const { return root_folder_; }
  std::string path_of(const TreeNode& node) const;
  // The path below the root ("" for the root itself).
  std::string relative_of(const TreeNode& node) const;
  // The quiet scan takes what it lists to have been there before, but for
  // what was made or moved in since `when` (the real-time clock, in
  // nanoseconds, read before the scan began): the scan cannot see what it
  // has not reached yet being made.
  void quiet_since(std::int64_t when) { quiet_since_ = when; }
  // A folder below the root that is never watched, listed or reported,
  // named by its path below the root.
  void exclude(std::string relative) { excluded_.insert(std::move(relative)); }
  bool excluded(const TreeNode& dir, const std::string& name) const;

  // Adds a child, replacing (and unwatching) any entry of that name.
  TreeNode& add(TreeNode& dir, const std::string& name, bool is_dir, std::uint64_t inode);
  void erase(TreeNode& node);
  // Takes a node out of the tree with its watches, as for a rename in flight.
  std::unique_ptr<TreeNode> detach(TreeNode& node);
  // Puts a detached node under `dir` as `name`, replacing any entry of that name.
  TreeNode& attach(std::unique_ptr<TreeNode> node, TreeNode& dir, const std::string& name);
  // Lets a detached node go, unwatching its folders.
  void drop(std::unique_ptr<TreeNode> node);

  // Watches and lists `dir`, adding what the index lacks (reported when mode
  // says so) and descending into new folders.
  void scan(TreeNode& dir, Scan mode, Reread reread = Reread::nothing);

  // The start-up scan took `node` to have been there before, but news says it
  // came afterwards: so did everything the scan found in it. Each is `told`
  // (path, is_dir), once. News of it has been had since any listing.
  void reveal(TreeNode& node, const std::function<void(const std::string&, bool)>& told);

  // The deepest node the index holds along `path` (the root when none below
  // it): where to read again when told that something at `path` changed.
  TreeNode& nearest(const std::string& path);
  // Whether the node is in the tree (not detached, nor below a detached node).
  bool contains(const TreeNode& node) const;

 private:
  void unwatch_subtree(TreeNode& node);

  TreeNode root_;
  std::shared_ptr<const Folder> root_folder_;
  std::unordered_set<std::string> excluded_;
  std::int64_t quiet_since_ = 0;
  TreeObserver& observer_;
};

}  // namespace tovrel::platform
