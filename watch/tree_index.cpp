#include "watch/tree_index.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <unordered_set>
#include <utility>

namespace tovrel::watch {

namespace {

// A record: the inode of a file or the node of a folder (8 bytes), its
// marks (1), the length of its name (2), then the name.
constexpr std::size_t kHead = 11;
constexpr std::uint8_t kDirMark = 1;
constexpr std::uint8_t kQuietMark = 2;
constexpr std::uint8_t kListedMark = 4;
constexpr std::uint32_t kFewestSlots = 4;

std::uint64_t word_of(const char* record) {
  std::uint64_t word = 0;
  std::memcpy(&word, record, sizeof word);
  return word;
}

void set_word(char* record, std::uint64_t word) { std::memcpy(record, &word, sizeof word); }

std::uint16_t name_length(const char* record) {
  std::uint16_t length = 0;
  std::memcpy(&length, record + 9, sizeof length);
  return length;
}

std::string_view name_of(const char* record) { return {record + kHead, name_length(record)}; }

std::size_t size_of(const char* record) { return kHead + name_length(record); }

TreeNode* node_of(const char* record) {
  if ((record[8] & kDirMark) == 0) return nullptr;
  return reinterpret_cast<TreeNode*>(static_cast<std::uintptr_t>(word_of(record)));
}

void set_mark(char* record, std::uint8_t mark, bool on) {
  record[8] = static_cast<char>(on ? (record[8] | mark) : (record[8] & ~mark));
}

std::size_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

std::string_view Entry::name() const { return name_of(record_); }

std::uint64_t Entry::inode() const { return node_ ? node_->inode : word_of(record_); }

void Entry::set_inode(std::uint64_t inode) {
  if (node_) {
    node_->inode = inode;
  } else {
    set_word(record_, inode);
  }
}

bool Entry::marked(bool TreeNode::*field, std::uint8_t mark) const {
  return node_ ? node_->*field : (record_[8] & mark) != 0;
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

Entry Children::at(std::uint32_t slot) const {
  char* record = block() + table()[slot] - 1;
  return Entry(record, node_of(record));
}

std::uint32_t Children::next_used(std::uint32_t slot) const {
  while (slot < head().slots && (table()[slot] == kEmpty || table()[slot] == kGone)) ++slot;
  return slot;
}

std::uint32_t Children::slot_of(std::string_view name, bool& found) const {
  found = false;
  const std::uint32_t mask = head().slots - 1;
  std::uint32_t free = head().slots;
  for (std::uint32_t slot = static_cast<std::uint32_t>(hash_of(name)) & mask;;
       slot = (slot + 1) & mask) {
    const std::uint32_t at = table()[slot];
    if (at == kEmpty) return free != head().slots ? free : slot;
    if (at == kGone) {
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
  const std::uint32_t slot = slot_of(name, found);
  if (!found) return std::nullopt;
  return at(slot);
}

TreeNode* Children::folder(std::string_view name) const {
  const auto entry = find(name);
  return entry ? entry->folder() : nullptr;
}

void Children::rebuild(std::uint32_t slots, std::size_t room) {
  const std::size_t table_bytes = std::size_t{slots} * sizeof(std::uint32_t);
  auto store = std::make_unique_for_overwrite<char[]>(sizeof(Head) + table_bytes + room);
  auto* table = reinterpret_cast<std::uint32_t*>(store.get() + sizeof(Head));
  std::fill_n(table, slots, kEmpty);
  char* block = store.get() + sizeof(Head) + table_bytes;
  std::uint32_t used = 0;
  for (std::uint32_t slot = next_used(0); slot < head().slots; slot = next_used(slot + 1)) {
    const char* record = this->block() + this->table()[slot] - 1;
    const std::size_t size = size_of(record);
    std::memcpy(block + used, record, size);
    std::uint32_t to = static_cast<std::uint32_t>(hash_of(name_of(record))) & (slots - 1);
    while (table[to] != kEmpty) to = (to + 1) & (slots - 1);
    table[to] = used + 1;
    used += static_cast<std::uint32_t>(size);
  }
  ::new (store.get()) Head{used, static_cast<std::uint32_t>(room), 0, slots, head().live, 0};
  store_ = std::move(store);
}

void Children::reserve(std::size_t entries, std::size_t name_bytes, bool exact) {
  const std::size_t bytes = name_bytes + kHead * entries;
  // A quarter of the slots stays empty, taken-out entries counted, so that
  // every search ends.
  const bool crowded = (head().live + head().gone + entries) * 4 > std::size_t{head().slots} * 3;
  std::uint32_t slots = head().slots;
  if (crowded) {
    slots = kFewestSlots;
    while ((head().live + entries) * 4 > std::size_t{slots} * 3) slots *= 2;
  }
  const bool full = head().used + bytes > head().room;
  std::size_t room = head().room;
  if (full) {
    room = head().used - head().dead + bytes;
    // One at a time, as news brings them: room for half as much again, so
    // that a folder that fills up is not copied at every entry, and one whose
    // entries come and go keeps to the size of what it holds.
    if (!exact) room += room / 2;
  }
  // Full, the block is packed again, into the same room if what was taken
  // out leaves enough.
  if (crowded || full) rebuild(slots, room);
}

void Children::append(std::string_view name, std::uint64_t word, std::uint8_t marks) {
  reserve(1, name.size(), false);
  char* record = block() + head().used;
  set_word(record, word);
  record[8] = static_cast<char>(marks);
  const auto length = static_cast<std::uint16_t>(name.size());
  std::memcpy(record + 9, &length, sizeof length);
  std::memcpy(record + kHead, name.data(), name.size());
  bool found = false;
  const std::uint32_t slot = slot_of(name, found);
  if (table()[slot] == kGone) --counts().gone;
  table()[slot] = head().used + 1;
  counts().used += static_cast<std::uint32_t>(kHead + name.size());
  ++counts().live;
}

std::unique_ptr<TreeNode> Children::put_file(std::string_view name, std::uint64_t inode, bool quiet,
                                             bool listed) {
  std::unique_ptr<TreeNode> replaced = take(name);
  append(name, inode,
         static_cast<std::uint8_t>((quiet ? kQuietMark : 0) | (listed ? kListedMark : 0)));
  return replaced;
}

std::unique_ptr<TreeNode> Children::put(std::unique_ptr<TreeNode> node) {
  if (!node->is_dir) return put_file(node->name, node->inode, node->quiet, node->listed);
  std::unique_ptr<TreeNode> replaced = take(node->name);
  const std::string_view name = node->name;
  append(name, reinterpret_cast<std::uintptr_t>(node.get()), kDirMark);
  (void)node.release();  // owned by its record now
  return replaced;
}

std::unique_ptr<TreeNode> Children::remove(std::uint32_t slot) {
  char* record = block() + table()[slot] - 1;
  std::unique_ptr<TreeNode> taken(node_of(record));
  if (!taken) {
    taken = std::make_unique<TreeNode>();
    taken->name = name_of(record);
    taken->inode = word_of(record);
    taken->quiet = (record[8] & kQuietMark) != 0;
    taken->listed = (record[8] & kListedMark) != 0;
  }
  table()[slot] = kGone;
  ++counts().gone;
  --counts().live;
  counts().dead += static_cast<std::uint32_t>(size_of(record));
  if (head().live == 0) clear();
  return taken;
}

std::unique_ptr<TreeNode> Children::take(std::string_view name) {
  if (head().live == 0) return nullptr;
  bool found = false;
  const std::uint32_t slot = slot_of(name, found);
  return found ? remove(slot) : nullptr;
}

void Children::clear() {
  for (std::uint32_t slot = next_used(0); slot < head().slots; slot = next_used(slot + 1)) {
    delete node_of(block() + table()[slot] - 1);
  }
  store_.reset();
}

std::int64_t quiet_stamp() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

TreeIndex::TreeIndex(std::string root_path, TreeObserver& observer, Lister lister)
    : observer_(observer), lister_(std::move(lister)) {
  root_.name = std::move(root_path);
  root_.is_dir = true;
}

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

bool TreeIndex::excluded(const TreeNode& dir, const std::string& name) const {
  return !excluded_.empty() && excluded_.contains(relative_of(dir, name));
}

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

bool TreeIndex::contains(const TreeNode& node) const {
  const TreeNode* at = &node;
  while (at->parent != nullptr) at = at->parent;
  return at == &root_;
}

void TreeIndex::unwatch_subtree(TreeNode& node) {
  if (!node.is_dir) return;
  for (Entry child : node.children) {
    if (TreeNode* folder = child.folder()) unwatch_subtree(*folder);
  }
  observer_.unwatch(node);
}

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

std::unique_ptr<TreeNode> TreeIndex::detach(TreeNode& dir, std::string_view name) {
  std::unique_ptr<TreeNode> owned = dir.children.take(name);
  if (owned) owned->parent = nullptr;
  return owned;
}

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

void TreeIndex::move_entries(TreeNode& from, TreeNode& to) {
  while (!from.children.empty()) {
    const std::string name((*from.children.begin()).name());
    attach(from.children.take(name), to, name);
  }
}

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
    std::vector<std::string> gone;
    for (Entry child : dir.children) {
      if (!present.contains(child.name())) gone.emplace_back(child.name());
    }
    for (const std::string& name : gone) {
      observer_.left(*dir.entry(name), path + '/' + name);
      erase(dir, name);
    }
  }
  if (dir.children.empty()) {
    // A first listing: the folder's block is made to fit.
    std::size_t name_bytes = 0;
    for (const auto& entry : entries) name_bytes += entry.name.size();
    dir.children.reserve(entries.size(), name_bytes);
  }
  for (const auto& entry : entries) {
    if (excluded(dir, entry.name)) continue;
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
    if (!still_quiet) observer_.listed_new(path + '/' + entry.name, entry.is_dir, entry.inode);
    if (folder) scan(*folder, still_quiet ? mode : Scan::report_new);
  }
}

}  // namespace tovrel::watch
