/*
 * Holds the known tree of folders in memory and reads folders against it to find out what came and
 * what left. A folder's entries are packed as records in one block, searched in turn or, once
 * there are many, through a hash table in front of them; a file is its record alone, a folder's
 * record owns a TreeNode. Adding an entry may rebuild the block and taking out the last frees it,
 * so entries, positions and name views last only until the next change, while a folder's node
 * keeps its address. scan() drives it all: it has the folder watched, lists it, tells the observer
 * and goes down.
 */
#include "watch/tree_index.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <unordered_set>
#include <utility>

namespace tovrel::watch {

namespace {

// A record: its marks (1 byte), the length of its name (1 byte; for a name
// of 255 bytes or more, 255 and then 2 more), its word, then the name. The
// word of a folder is its node (8 bytes); of a file, its inode, in as few
// bytes as it takes (most take 3 or 4), their count in the marks' high bits.
constexpr std::uint8_t kDirMark = 1;
// Put in by a quiet scan and not reported; new_after_all() clears it when it reports the entry
// late.
constexpr std::uint8_t kQuietMark = 2;
// Put in by a listing; new_after_all() clears it whether or not it reports the entry.
constexpr std::uint8_t kListedMark = 4;
constexpr std::uint8_t kDeadMark = 8;  // taken out: its bytes go at the next packing
// The low four bits are marks, the high four the width of a file's inode, 0 to 8. A listed file
// with a 3-byte inode has 3 << 4 | 4 = 52.
constexpr int kWidthShift = 4;
constexpr std::size_t kLongName = 255;
constexpr std::size_t kNodeWidth = sizeof(std::uint64_t);
// Up to this many entries a folder is searched record by record: most
// folders hold a few, and a table would take more than their records do.
constexpr std::size_t kMostUnindexed = 16;
// A power of two, as are its doublings and halvings in reserve(): searches mask the hash with
// slots - 1.
constexpr std::uint32_t kFewestSlots = 32;

// Unsigned, because a width of 8 sets the top bit: shifted as a negative char it would not come
// out as 8.
std::uint8_t marks_of(const char* record) { return static_cast<std::uint8_t>(record[0]); }

std::size_t length_bytes(std::size_t length) { return length < kLongName ? 1 : 3; }

std::size_t name_length(const char* record) {
  const auto first = static_cast<std::uint8_t>(record[1]);
  if (first < kLongName) return first;
  std::uint16_t length = 0;
  std::memcpy(&length, record + 2, sizeof length);
  return length;
}

std::size_t width_of(const char* record) {
  return (marks_of(record) & kDirMark) != 0 ? kNodeWidth : marks_of(record) >> kWidthShift;
}

std::size_t word_offset(const char* record) { return 1 + length_bytes(name_length(record)); }

// Lowest byte first in the record, so it is read from the last byte back: 300 is stored as 2c 01
// and comes out as 1 << 8 | 0x2c. A width of 0 gives 0.
std::uint64_t word_of(const char* record) {
  const char* word = record + word_offset(record);
  std::uint64_t value = 0;
  for (std::size_t i = width_of(record); i-- > 0;) {
    value = (value << 8) | static_cast<std::uint8_t>(word[i]);
  }
  return value;
}

// Writes as many bytes as the record's marks say, so marks and name length must be in place
// before, and the value must fit: higher bytes are dropped.
void set_word(char* record, std::uint64_t value) {
  char* word = record + word_offset(record);
  for (std::size_t i = 0, width = width_of(record); i < width; ++i, value >>= 8) {
    word[i] = static_cast<char>(value & 0xff);
  }
}

// The view points into the folder's block and dies with it; copy the name before anything that may
// rebuild or clear the block.
std::string_view name_of(const char* record) {
  return {record + word_offset(record) + width_of(record), name_length(record)};
}

std::size_t size_of(const char* record) {
  return word_offset(record) + width_of(record) + name_length(record);
}

// 0 for inode 0, 1 up to 255, 2 for 300.
std::size_t bytes_of(std::uint64_t inode) {
  std::size_t width = 0;
  for (; inode != 0; inode >>= 8) ++width;
  return width;
}

TreeNode* node_of(const char* record) {
  if ((marks_of(record) & kDirMark) == 0) return nullptr;
  return reinterpret_cast<TreeNode*>(static_cast<std::uintptr_t>(word_of(record)));
}

void set_mark(char* record, std::uint8_t mark, bool on) {
  record[0] = static_cast<char>(on ? (record[0] | mark) : (record[0] & ~mark));
}

std::size_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

std::string_view Entry::name() const { return name_of(record_); }

std::uint64_t Entry::inode() const { return node_ ? node_->inode : word_of(record_); }

// A file's inode is written in place if the record is wide enough, padded with zero bytes.
// Otherwise the record is taken out and appended anew: this entry follows it, but other entries
// and positions of the folder are then stale.
void Entry::set_inode(std::uint64_t inode) {
  if (node_) {
    node_->inode = inode;
  } else if (bytes_of(inode) <= width_of(record_)) {
    set_word(record_, inode);
  } else {
    record_ = owner_->widen(record_, inode);
  }
}

// A folder's marks are kept in its node and a file's in its record; the record of a folder carries
// kDirMark only, so reading its other bits would tell nothing.
bool Entry::marked(bool TreeNode::*field, std::uint8_t mark) const {
  return node_ ? node_->*field : (marks_of(record_) & mark) != 0;
}

void Entry::mark(bool TreeNode::*field, std::uint8_t mark, bool on) {
  if (node_) {
    node_->*field = on;
  } else {
    set_mark(record_, mark, on);
  }
}

bool Entry::quiet() const { return marked(&TreeNode::quiet, kQuietMark); }
void Entry::set_quiet(bool quiet) { mark(&TreeNode::quiet, kQuietMark, quiet); }
bool Entry::listed() const { return marked(&TreeNode::listed, kListedMark); }
void Entry::set_listed(bool listed) { mark(&TreeNode::listed, kListedMark, listed); }

const Children::Head Children::kNone{};

// Must agree with what append() writes and size_of() reads back. "a.txt" with inode 300 takes 1 +
// 1 + 2 + 5 = 9 bytes as a file, and 1 + 1 + 8 + 5 = 15 as a folder.
std::size_t Children::record_bytes(std::string_view name, bool is_dir, std::uint64_t inode) {
  return 1 + length_bytes(name.size()) + (is_dir ? kNodeWidth : bytes_of(inode)) + name.size();
}

Entry Children::at(std::uint32_t at) const {
  char* found = record(at);
  // A view that can widen its record: the folder it belongs to is the
  // caller's to change as much as the record is.
  return Entry(found, node_of(found), const_cast<Children*>(this));
}

// A position is a slot number when there is a table and a byte offset in the block when there is
// none. The place after may be empty or dead, so walks pass it through next_used().
std::uint32_t Children::after(std::uint32_t at) const {
  return indexed() ? at + 1 : at + static_cast<std::uint32_t>(size_of(block() + at));
}

std::uint32_t Children::next_used(std::uint32_t at) const {
  if (indexed()) {
    while (at < head().slots && (table()[at] == kEmpty || table()[at] == kGone)) ++at;
    return at;
  }
  while (at < head().used && (marks_of(block() + at) & kDeadMark) != 0) {
    at += static_cast<std::uint32_t>(size_of(block() + at));
  }
  return at;
}

// When the name is not there, returns where it may go: the first taken-out slot met on the way,
// else the empty one that ended the search; without a table, the end of the block.
std::uint32_t Children::position_of(std::string_view name, bool& found) const {
  found = false;
  if (!indexed()) {
    for (std::uint32_t at = next_used(0); at < head().used; at = next_used(after(at))) {
      if (name_of(block() + at) == name) {
        found = true;
        return at;
      }
    }
    return head().used;
  }
  const std::uint32_t mask = head().slots - 1;
  std::uint32_t free = head().slots;
  for (std::uint32_t slot = static_cast<std::uint32_t>(hash_of(name)) & mask;;
       slot = (slot + 1) & mask) {
    const std::uint32_t at = table()[slot];
    if (at == kEmpty) return free != head().slots ? free : slot;
    // A taken-out slot does not end the search: the name may have been put further on while this
    // slot was in use.
    if (at == kGone) {
      // The table holds offsets plus one, hence the - 1 below.
      if (free == head().slots) free = slot;
    } else if (name_of(block() + at - 1) == name) {
      found = true;
      return slot;
    }
  }
}

std::optional<Entry> Children::find(std::string_view name) const {
  if (head().live == 0) return std::nullopt;
  bool found = false;
  const std::uint32_t at = position_of(name, found);
  if (!found) return std::nullopt;
  return this->at(at);
}

TreeNode* Children::folder(std::string_view name) const {
  const auto entry = find(name);
  return entry ? entry->folder() : nullptr;
}

// Copies the live records into a new block, leaving the dead ones behind, and enters them in a
// fresh table, or in none if `slots` is 0. Folder nodes stay where they are, since only their
// addresses are copied. With an old table the walk goes by slot, so the records may change order.
void Children::rebuild(std::uint32_t slots, std::size_t room) {
  const std::size_t table_bytes = std::size_t{slots} * sizeof(std::uint32_t);
  auto store = std::make_unique_for_overwrite<char[]>(sizeof(Head) + table_bytes + room);
  auto* table = reinterpret_cast<std::uint32_t*>(store.get() + sizeof(Head));
  std::fill_n(table, slots, kEmpty);
  char* block = store.get() + sizeof(Head) + table_bytes;
  std::uint32_t used = 0;
  for (std::uint32_t at = next_used(0); at != end().at_; at = next_used(after(at))) {
    const char* record = this->record(at);
    const std::size_t size = size_of(record);
    std::memcpy(block + used, record, size);
    if (slots != 0) {
      std::uint32_t to = static_cast<std::uint32_t>(hash_of(name_of(record))) & (slots - 1);
      while (table[to] != kEmpty) to = (to + 1) & (slots - 1);
      table[to] = used + 1;
    }
    used += static_cast<std::uint32_t>(size);
  }
  ::new (store.get()) Head{used, static_cast<std::uint32_t>(room), 0, slots, head().live, 0};
  store_ = std::move(store);
}

// Makes sure `entries` more, of `bytes` in all, can be appended. With 32 slots, 24 entries are the
// most (24 * 4 = 96 = 32 * 3); the 25th rebuilds with 64. Taken-out slots count as crowding but
// not towards the new size, so a rebuild may keep the size or, at 16 entries or fewer, do without
// a table.
void Children::reserve(std::size_t entries, std::size_t bytes, bool exact) {
  const std::size_t wanted = head().live + entries;
  // With a table, a quarter of the slots stays empty, taken-out entries
  // counted, so that every search ends.
  const bool crowded =
      indexed() ? (head().live + head().gone + entries) * 4 > std::size_t{head().slots} * 3
                : wanted > kMostUnindexed;
  const bool full = head().used + bytes > head().room;
  if (!crowded && !full) return;
  std::uint32_t slots = 0;
  if (wanted > kMostUnindexed) {
    slots = std::max(head().slots, kFewestSlots);
    while (wanted * 4 > std::size_t{slots} * 3) slots *= 2;
    // Fewer again once most of what it held has gone.
    while (slots > kFewestSlots && wanted * 4 <= std::size_t{slots}) slots /= 2;
  }
  // With 400 bytes used, 200 of them dead, and 20 to come this is 220, and 330 with the half added
  // below.
  std::size_t room = head().used - head().dead + bytes;
  // One at a time, as news brings them: room for half as much again, so
  // that a folder that fills up is not copied at every entry, and one whose
  // entries come and go keeps to the size of what it holds.
  if (!exact) room += room / 2;
  // Packed again, into the same room if what was taken out leaves enough.
  rebuild(slots, std::max<std::size_t>(room, full ? 0 : head().room));
}

// The name must not be in the folder already, as nothing here looks for a double, and must not
// point into this block, which reserve() may free. Callers take() the old entry first.
char* Children::append(std::string_view name, std::uint64_t word, std::uint8_t marks) {
  const bool is_dir = (marks & kDirMark) != 0;
  const std::size_t width = is_dir ? kNodeWidth : bytes_of(word);
  reserve(1, record_bytes(name, is_dir, word), false);
  bool found = false;
  // Looked up only after reserve(), since a rebuild gives every entry another slot.
  const std::uint32_t slot = indexed() ? position_of(name, found) : 0;
  char* record = block() + head().used;
  // Marks and length go in before the word: set_word() finds its place and width from them.
  record[0] = static_cast<char>(marks | (is_dir ? 0 : width << kWidthShift));
  if (name.size() < kLongName) {
    record[1] = static_cast<char>(name.size());
  } else {
    record[1] = static_cast<char>(kLongName);
    const auto length = static_cast<std::uint16_t>(name.size());
    std::memcpy(record + 2, &length, sizeof length);
  }
  set_word(record, word);
  std::memcpy(record + word_offset(record) + width, name.data(), name.size());
  if (indexed()) {
    // Reusing a taken-out slot makes it count as live again, no longer as both.
    if (table()[slot] == kGone) --counts().gone;
    table()[slot] = head().used + 1;
  }
  counts().used += static_cast<std::uint32_t>(size_of(record));
  ++counts().live;
  return record;
}

// Name and marks are copied first: if this is the folder's only entry, take() frees the block they
// lie in.
char* Children::widen(char* record, std::uint64_t inode) {
  const std::string name(name_of(record));
  const std::uint8_t marks = marks_of(record) & (kQuietMark | kListedMark);
  (void)take(name);
  return append(name, inode, marks);
}

// Returns what had the name before, for the caller to pass to drop(), so that a replaced folder is
// unwatched with all it holds.
std::unique_ptr<TreeNode> Children::put_file(std::string_view name, std::uint64_t inode, bool quiet,
                                             bool listed) {
  std::unique_ptr<TreeNode> replaced = take(name);
  append(name, inode,
         static_cast<std::uint8_t>((quiet ? kQuietMark : 0) | (listed ? kListedMark : 0)));
  return replaced;
}

// A file's node is boiled down to a record and destroyed on return, so pointers to it must not be
// kept. A folder's node is released only after append(), so that it is still owned if making room
// throws.
std::unique_ptr<TreeNode> Children::put(std::unique_ptr<TreeNode> node) {
  if (!node->is_dir) return put_file(node->name, node->inode, node->quiet, node->listed);
  std::unique_ptr<TreeNode> replaced = take(node->name);
  const std::string_view name = node->name;
  append(name, reinterpret_cast<std::uintptr_t>(node.get()), kDirMark);
  (void)node.release();  // owned by its record now
  return replaced;
}

// Gives ownership back as a node: a folder's own, or for a file one made from its record. The
// bytes stay in the block, marked dead, until it is rebuilt.
std::unique_ptr<TreeNode> Children::remove(std::uint32_t at) {
  char* record = this->record(at);
  std::unique_ptr<TreeNode> taken(node_of(record));
  if (!taken) {
    taken = std::make_unique<TreeNode>();
    taken->name = name_of(record);
    taken->inode = word_of(record);
    taken->quiet = (marks_of(record) & kQuietMark) != 0;
    taken->listed = (marks_of(record) & kListedMark) != 0;
  }
  set_mark(record, kDeadMark, true);
  if (indexed()) {
    table()[at] = kGone;
    ++counts().gone;
  }
  --counts().live;
  counts().dead += static_cast<std::uint32_t>(size_of(record));
  // The record is already marked dead and its slot gone, so clear() passes over it and does not
  // delete the node handed out here.
  if (head().live == 0) clear();
  return taken;
}

std::unique_ptr<TreeNode> Children::take(std::string_view name) {
  if (head().live == 0) return nullptr;
  bool found = false;
  const std::uint32_t at = position_of(name, found);
  return found ? remove(at) : nullptr;
}

// Deletes the folder nodes the records own without telling the observer; unwatching has to come
// before, as in drop().
void Children::clear() {
  for (std::uint32_t at = next_used(0); at != end().at_; at = next_used(after(at))) {
    delete node_of(record(at));
  }
  store_.reset();
}

std::int64_t quiet_stamp() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

TreeIndex::TreeIndex(std::string root_path, TreeObserver& observer, Lister lister)
    : observer_(observer), lister_(std::move(lister)) {
  // Only the root is named by its whole path, other nodes by their last part; path_of() builds on
  // that.
  root_.name = std::move(root_path);
  root_.is_dir = true;
}

// Collects the names on the way up and joins them in reverse: root "/srv/t", then "a" and "b",
// give "/srv/t/a/b". For a detached node the path starts at the top of what was detached.
std::string TreeIndex::path_of(const TreeNode& node) const {
  if (node.parent == nullptr) return node.name;
  std::vector<const std::string*> parts;
  std::size_t length = 0;
  for (const TreeNode* at = &node; at != nullptr; at = at->parent) {
    parts.push_back(&at->name);
    length += at->name.size() + 1;
  }
  std::string path;
  path.reserve(length);
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    if (!path.empty()) path += '/';
    path += **part;
  }
  return path;
}

// Empty for the root itself; the + 1 skips the slash after the root's path.
std::string TreeIndex::relative_of(const TreeNode& node) const {
  const std::string path = path_of(node);
  return path.size() > root_.name.size() ? path.substr(root_.name.size() + 1) : std::string();
}

std::string TreeIndex::path_of(const TreeNode& dir, std::string_view name) const {
  std::string path = path_of(dir);
  path += '/';
  path += name;
  return path;
}

std::string TreeIndex::relative_of(const TreeNode& dir, std::string_view name) const {
  std::string below = relative_of(dir);
  if (!below.empty()) below += '/';
  below += name;
  return below;
}

// Compares the whole path below the root: excluding "a" does not match "a/b", but scan() never
// gets there, as it skips "a".
bool TreeIndex::excluded(const TreeNode& dir, const std::string& name) const {
  return !excluded_.empty() && excluded_.contains(relative_of(dir, name));
}

// The deepest known folder on the way to `path`: its parent for a file, an ancestor where the
// index knows no further. A path outside gives the root, and so does "/srv/tree2" for a root
// "/srv/tree", which the check for a slash tells apart.
TreeNode& TreeIndex::nearest(const std::string& path) {
  TreeNode* at = &root_;
  if (!path.starts_with(root_.name) ||
      (path.size() > root_.name.size() && path[root_.name.size()] != '/')) {
    return root_;
  }
  std::size_t from = root_.name.size();
  while (from < path.size()) {
    while (from < path.size() && path[from] == '/') ++from;
    const std::size_t end = std::min(path.find('/', from), path.size());
    if (end == from) break;
    TreeNode* next = at->folder(std::string_view(path).substr(from, end - from));
    if (next == nullptr) break;
    at = next;
    from = end;
  }
  return *at;
}

// False if the index has no such entry. A quiet entry is told, a folder before what it holds; one
// that is not quiet ends the descent, even if something below it is. Clearing marks moves no
// record, so the loop over the children stays valid as long as `told` leaves the folder alone.
bool TreeIndex::new_after_all(TreeNode& dir, std::string_view name,
                              const std::function<void(const std::string&, bool)>& told) {
  auto entry = dir.entry(name);
  if (!entry) return false;
  entry->set_listed(false);
  if (!entry->quiet()) return true;
  entry->set_quiet(false);
  told(path_of(dir, name), entry->is_dir());
  if (TreeNode* folder = entry->folder()) {
    for (Entry child : folder->children) new_after_all(*folder, child.name(), told);
  }
  return true;
}

// A detached subtree ends at a node without a parent that is not the root.
bool TreeIndex::contains(const TreeNode& node) const {
  const TreeNode* at = &node;
  while (at->parent != nullptr) at = at->parent;
  return at == &root_;
}

// What lies below goes first, the folder itself last, while all the nodes still exist. Files are
// passed over: only folders are watched.
void TreeIndex::unwatch_subtree(TreeNode& node) {
  if (!node.is_dir) return;
  for (Entry child : node.children) {
    if (TreeNode* folder = child.folder()) unwatch_subtree(*folder);
  }
  observer_.unwatch(node);
}

// Null for a file, which has no node to point to. Whatever had the name before is replaced and
// unwatched.
TreeNode* TreeIndex::add(TreeNode& dir, const std::string& name, bool is_dir, std::uint64_t inode) {
  if (!is_dir) {
    drop(dir.children.put_file(name, inode, false, false));
    return nullptr;
  }
  auto node = std::make_unique<TreeNode>();
  node->inode = inode;
  node->is_dir = true;
  return attach(std::move(node), dir, name);
}

void TreeIndex::erase(TreeNode& dir, std::string_view name) { drop(detach(dir, name)); }

// Leaves the watches in place, unlike erase(), so that the subtree can be attached elsewhere as it
// is.
std::unique_ptr<TreeNode> TreeIndex::detach(TreeNode& dir, std::string_view name) {
  std::unique_ptr<TreeNode> owned = dir.children.take(name);
  if (owned) owned->parent = nullptr;
  return owned;
}

// A folder comes with all below it, whose parent pointers still hold because the node keeps its
// address. Returns null for a file, whose node does not outlive put().
TreeNode* TreeIndex::attach(std::unique_ptr<TreeNode> node, TreeNode& dir,
                            const std::string& name) {
  TreeNode* placed = node->is_dir ? node.get() : nullptr;
  node->name = name;  // while no table holds it by its name
  node->parent = &dir;
  drop(dir.children.put(std::move(node)));
  return placed;
}

void TreeIndex::drop(std::unique_ptr<TreeNode> node) {
  if (node) unwatch_subtree(*node);
}

// Entries of `to` with the same name are replaced. The two must be different folders, or `from`
// would never become empty.
void TreeIndex::move_entries(TreeNode& from, TreeNode& to) {
  while (!from.children.empty()) {
    // A copy, since take() frees the block along with the last entry.
    const std::string name((*from.children.begin()).name());
    attach(from.children.take(name), to, name);
  }
}

// The watch comes before the listing, so that no change falls between the two. If watch() refuses
// or the listing fails, the index keeps what it held of the folder.
void TreeIndex::scan(TreeNode& dir, Scan mode, Reread reread) {
  const std::string path = path_of(dir);
  if (!observer_.watch(dir, path)) return;
  std::vector<DirEntry> entries;
  const bool quiet = mode == Scan::quiet;
  if (!root_folder_) return;  // lost: nothing to list beneath
  if (const auto listed =
          lister_(Place{root_folder_, relative_of(dir)}, entries, quiet ? quiet_since_ : 0);
      !listed) {
    observer_.unreadable(dir, path, listed.error());
    return;
  }
  if (reread != Reread::nothing) {
    std::unordered_set<std::string_view> present;
    for (const auto& entry : entries) present.insert(entry.name);
    // Gathered first and erased after: erasing inside the loop would change the block being
    // walked.
    std::vector<std::string> gone;
    for (Entry child : dir.children) {
      if (!present.contains(child.name())) gone.emplace_back(child.name());
    }
    for (const std::string& name : gone) {
      // Told before the erasing, while the observer can still look at what the folder held.
      observer_.left(*dir.entry(name), path + '/' + name);
      erase(dir, name);
    }
  }
  if (dir.children.empty()) {
    // A first listing: the folder's block is made to fit.
    std::size_t bytes = 0;
    for (const auto& entry : entries) {
      bytes += Children::record_bytes(entry.name, entry.is_dir, entry.inode);
    }
    dir.children.reserve(entries.size(), bytes);
  }
  for (const auto& entry : entries) {
    if (excluded(dir, entry.name)) continue;
    // Same kind and same inode is the same entry, and nothing is told. A held inode of 0 matches
    // too and is filled in, which may append the record anew; `known` follows it.
    if (auto known = dir.entry(entry.name);
        known && known->is_dir() == entry.is_dir &&
        (known->inode() == entry.inode || known->inode() == 0)) {
      known->set_inode(entry.inode);
      if (reread == Reread::subtree && known->folder()) scan(*known->folder(), mode, reread);
      continue;
    } else if (known && reread != Reread::nothing) {
      // Another entry has its name now: the one the index held left.
      observer_.left(*known, path + '/' + entry.name);
    }
    // An old holder of the name is still in the index here; attach(), add() or put_file() below
    // replaces and drops it.
    if (!quiet) {
      if (auto moved = observer_.moved_here(path + '/' + entry.name, entry)) {
        // What came while it was in flight.
        if (TreeNode* folder = attach(std::move(moved), dir, entry.name)) {
          scan(*folder, mode, Reread::subtree);
        }
        continue;
      }
    }
    // Made while the quiet scan ran: new, and so is everything in it.
    const bool still_quiet = quiet && !entry.fresh;
    TreeNode* folder = nullptr;
    if (entry.is_dir) {
      folder = add(dir, entry.name, true, entry.inode);
      folder->listed = true;
      folder->quiet = still_quiet;
    } else {
      drop(dir.children.put_file(entry.name, entry.inode, still_quiet, true));
    }
    // Told before the folder is read, so that a folder comes before what it holds. Below a fresh
    // folder the scan goes on as report_new, even within a quiet one.
    if (!still_quiet) observer_.listed_new(path + '/' + entry.name, entry.is_dir, entry.inode);
    if (folder) scan(*folder, still_quiet ? mode : Scan::report_new);
  }
}

}  // namespace tovrel::watch
