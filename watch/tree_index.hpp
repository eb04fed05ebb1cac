#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/beneath.hpp"
#include "platform/listing.hpp"

namespace tovrel::watch {

// What the watch takes from the system, named as it is there.
using platform::DirEntry;
using platform::Folder;
using platform::list_directory;
using platform::Place;

struct TreeNode;
class Children;

// One entry of a folder as the index keeps it. A view into the folder's
// block: good until an entry is next put into that folder.
class Entry {
 public:
  std::string_view name() const;
  bool is_dir() const { return node_ != nullptr; }
  // The folder's own node; nullptr for a file.
  TreeNode* folder() const { return node_; }
  std::uint64_t inode() const;
  // A file's record may have to move for a longer inode: this view follows
  // it, others of the folder's are stale then.
  void set_inode(std::uint64_t inode);
  bool quiet() const;
  void set_quiet(bool quiet);
  bool listed() const;
  void set_listed(bool listed);

 private:
  friend class Children;
  Entry(char* record, TreeNode* node, Children* owner)
      : record_(record), node_(node), owner_(owner) {}
  // A mark of a file's record, or the same field of a folder's node.
  bool marked(bool TreeNode::*field, std::uint8_t mark) const;
  void mark(bool TreeNode::*field, std::uint8_t mark, bool on);
  char* record_;
  TreeNode* node_;
  Children* owner_;
};

// A folder's entries by name. The index holds every entry of a large tree,
// so a file costs only its record: its marks, its name and its inode in as
// few bytes as they take, packed one after another in one block per folder.
// A folder of a few entries is searched record by record; a larger one
// through a flat table of offsets into its block. A folder's record owns the
// folder's node instead of an inode.
class Children {
 public:
  Children() = default;
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;
  ~Children() { clear(); }

  std::optional<Entry> find(std::string_view name) const;
  TreeNode* folder(std::string_view name) const;
  // Puts a file in under `name`; the entry it replaces, if any, comes back.
  std::unique_ptr<TreeNode> put_file(std::string_view name, std::uint64_t inode, bool quiet,
                                     bool listed);
  // Puts `node` in under its name, a file as its record; the entry it
  // replaces, if any, comes back.
  std::unique_ptr<TreeNode> put(std::unique_ptr<TreeNode> node);
  // Takes the entry out (a file as a node of its own); nullptr if none.
  std::unique_ptr<TreeNode> take(std::string_view name);
  void clear();
  bool empty() const { return head().live == 0; }
  // What the entries take, in bytes, but for the folders' own nodes.
  std::size_t footprint() const {
    return store_ ? sizeof(Head) + head().room + std::size_t{head().slots} * sizeof(std::uint32_t)
                  : 0;
  }
  // The bytes of the record of an entry.
  static std::size_t record_bytes(std::string_view name, bool is_dir, std::uint64_t inode);
  // Room for `entries` more, their records `bytes` long in all: exactly
  // that, for a listing, or more, for one put in now and then.
  void reserve(std::size_t entries, std::size_t bytes, bool exact = true);
  std::size_t size() const { return head().live; }

  class Iterator {
   public:
    Entry operator*() const { return owner_->at(at_); }
    Iterator& operator++() {
      at_ = owner_->next_used(owner_->after(at_));
      return *this;
    }
    bool operator!=(const Iterator& other) const { return at_ != other.at_; }

   private:
    friend class Children;
    Iterator(const Children* owner, std::uint32_t at) : owner_(owner), at_(at) {}
    const Children* owner_;
    std::uint32_t at_;  // a slot of the table, or a record's offset where there is none
  };
  // The entries, in no order; nothing may be put in meanwhile.
  Iterator begin() const { return Iterator(this, next_used(0)); }
  Iterator end() const { return Iterator(this, indexed() ? head().slots : head().used); }

 private:
  friend class Entry;
  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::uint32_t kGone = UINT32_MAX;

  // Whether the entries are found through a table (else record by record).
  bool indexed() const { return head().slots != 0; }
  // Positions are slots of the table where there is one, else offsets.
  char* record(std::uint32_t at) const { return block() + (indexed() ? table()[at] - 1 : at); }
  Entry at(std::uint32_t at) const;
  std::uint32_t after(std::uint32_t at) const;
  std::uint32_t next_used(std::uint32_t at) const;
  // Where `name` is, or else (with a table) the slot where it would go.
  std::uint32_t position_of(std::string_view name, bool& found) const;
  std::unique_ptr<TreeNode> remove(std::uint32_t at);
  char* append(std::string_view name, std::uint64_t word, std::uint8_t marks);
  // The record `record` again with a longer inode; the new record.
  char* widen(char* record, std::uint64_t inode);
  // Packs the live records into a block of `room` bytes, found through a
  // table of `slots` (none: 0).
  void rebuild(std::uint32_t slots, std::size_t room);

  // A folder's entries take one allocation, and none when it has none: these
  // counts, then the table of slots, if any, then the block of records.
  struct Head {
    std::uint32_t used = 0;  // bytes of the block in use, dead ones included
    std::uint32_t room = 0;  // bytes of the block
    std::uint32_t dead = 0;  // bytes of records taken out
    std::uint32_t slots =
        0;  // 0, or a power of two; each the offset + 1 of a record, kEmpty or kGone
    std::uint32_t live = 0;
    std::uint32_t gone = 0;  // slots marked kGone
  };
  static const Head kNone;  // the counts of no entries

  const Head& head() const {
    return store_ ? *std::launder(reinterpret_cast<const Head*>(store_.get())) : kNone;
  }
  // To change them: there must be a store.
  Head& counts() { return *std::launder(reinterpret_cast<Head*>(store_.get())); }
  std::uint32_t* table() const {
    return reinterpret_cast<std::uint32_t*>(store_.get() + sizeof(Head));
  }
  char* block() const {
    return store_.get() + sizeof(Head) + std::size_t{head().slots} * sizeof(std::uint32_t);
  }

  std::unique_ptr<char[]> store_;
};

// What the monitor knows of one folder below the root (files are records of
// their folder's Children). The index, not the kernel's events, decides what
// is new: an entry is reported only when the index did not hold it, so a
// folder scan and a late event for the same file give one report. A node
// with is_dir false stands for a file only while it is out of the tree (a
// rename in flight).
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

  std::optional<Entry> entry(std::string_view child_name) const {
    return children.find(child_name);
  }
  TreeNode* folder(std::string_view child_name) const { return children.folder(child_name); }
};

// Now, as quiet_since() takes it. A file system that stamps times with a
// coarser clock (Linux: the clock's last tick) gives what is made within a
// tick of it a time before it: that much of the window stays open, and
// nothing made before it ever looks fresh.
std::int64_t quiet_stamp();

// The backend's side of a scan.
class TreeObserver {
 public:
  virtual ~TreeObserver() = default;
  // Called before a folder is listed, so that nothing created during the
  // listing falls between the two. False: do not list it now.
  virtual bool watch(TreeNode& dir, const std::string& path) = 0;
  // The folder leaves the index (deleted, moved out, replaced).
  virtual void unwatch(TreeNode& dir) = 0;
  // A listing found an entry the index lacked, and it is new.
  virtual void listed_new(const std::string& path, bool is_dir, std::uint64_t inode) = 0;
  // A new entry at `path` may be one that left its old place a moment ago
  // (its move into an unwatched folder gave no event): the observer hands
  // that node back, having reported the move, or nullptr.
  virtual std::unique_ptr<TreeNode> moved_here(const std::string& path, const DirEntry& entry) = 0;
  virtual void unreadable(TreeNode& dir, const std::string& path, int error) = 0;
  // An entry the index held is no longer in its folder, seen when the folder
  // is read again; called before the index lets the node go.
  virtual void left(const Entry& entry, const std::string& path) {
    (void)entry;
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

  // How a folder is read: list_directory, or a tree in memory for tests
  // that step the engine by hand.
  using Lister = std::function<platform::Status(const Place& folder, std::vector<DirEntry>& entries,
                                                std::int64_t fresh_since)>;

  TreeIndex(std::string root_path, TreeObserver& observer, Lister lister = list_directory);

  TreeNode& root() { return root_; }
  // The root folder as held now: what every listing is made beneath.
  void hold_root(std::shared_ptr<const Folder> folder) { root_folder_ = std::move(folder); }
  const std::shared_ptr<const Folder>& root_folder() const { return root_folder_; }
  std::string path_of(const TreeNode& node) const;
  // The path of the entry `name` of `dir`.
  std::string path_of(const TreeNode& dir, std::string_view name) const;
  // The path below the root ("" for the root itself), of a node or of the
  // entry `name` of `dir`.
  std::string relative_of(const TreeNode& node) const;
  std::string relative_of(const TreeNode& dir, std::string_view name) const;
  // The quiet scan takes what it lists to have been there before, but for
  // what was made or moved in since `when` (the real-time clock, in
  // nanoseconds, read before the scan began): the scan cannot see what it
  // has not reached yet being made.
  void quiet_since(std::int64_t when) { quiet_since_ = when; }
  // A folder below the root that is never watched, listed or reported,
  // named by its path below the root.
  void exclude(std::string relative) { excluded_.insert(std::move(relative)); }
  void include_all() { excluded_.clear(); }
  bool excluded(const TreeNode& dir, const std::string& name) const;

  // Adds a child, replacing (and unwatching) any entry of that name; the new
  // folder's node, or nullptr for a file.
  TreeNode* add(TreeNode& dir, const std::string& name, bool is_dir, std::uint64_t inode);
  void erase(TreeNode& dir, std::string_view name);
  // Takes an entry out of the tree with its watches, as for a rename in
  // flight; nullptr when the folder has no entry of that name.
  std::unique_ptr<TreeNode> detach(TreeNode& dir, std::string_view name);
  std::unique_ptr<TreeNode> detach(TreeNode& folder) { return detach(*folder.parent, folder.name); }
  // Puts a detached entry under `dir` as `name`, replacing any entry of that
  // name; the folder's node, or nullptr for a file.
  TreeNode* attach(std::unique_ptr<TreeNode> node, TreeNode& dir, const std::string& name);
  // Lets a detached entry go, unwatching its folders.
  void drop(std::unique_ptr<TreeNode> node);
  // Moves every entry of `from` into `to`.
  void move_entries(TreeNode& from, TreeNode& to);

  // Watches and lists `dir`, adding what the index lacks (reported when mode
  // says so) and descending into new folders.
  void scan(TreeNode& dir, Scan mode, Reread reread = Reread::nothing);

  // The start-up scan took the entry `name` of `dir` to have been there
  // before, but news says it came afterwards: so did everything the scan
  // found in it. Each is `told` (path, is_dir), once. News of it has been had
  // since any listing. False when the index holds no such entry.
  bool new_after_all(TreeNode& dir, std::string_view name,
                     const std::function<void(const std::string&, bool)>& told);

  // The deepest node the index holds along `path` (the root when none below
  // it): where to read again when told that something at `path` changed.
  TreeNode& nearest(const std::string& path);
  // Whether the node is in the tree (not detached, nor below a detached node).
  bool contains(const TreeNode& node) const;
  // Tells the observer to unwatch the folder and every folder below it.
  void unwatch_subtree(TreeNode& node);

 private:
  TreeNode root_;
  std::shared_ptr<const Folder> root_folder_;
  std::unordered_set<std::string> excluded_;
  std::int64_t quiet_since_ = 0;
  TreeObserver& observer_;
  Lister lister_;
};

}  // namespace tovrel::watch
