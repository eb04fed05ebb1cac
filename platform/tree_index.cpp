/*
 * Keeps a tree of named nodes in step with the folders on disk. A scan has the observer watch a
 * folder, lists it beneath the held root folder and compares the listing with the children held:
 * matches stay, while new names are adopted or added, and scanned in turn if they are folders.
 * Each parent owns its children through a table keyed by name, and the parent pointers let a path
 * be rebuilt from the names. Nodes erased or replaced go through drop(), which unwatches their
 * folders before they are freed.
 */
#include "platform/tree_index.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

namespace tovrel::platform {

std::size_t Children::Hash::operator()(std::string_view name) const {
  return std::hash<std::string_view>{}(name);
}

// Goes through the overload above, so that a node and its bare name hash alike and find() can look
// up a name without building a node.
std::size_t Children::Hash::operator()(const std::unique_ptr<TreeNode>& node) const {
  return (*this)(std::string_view(node->name));
}

std::string_view Children::Same::name(const std::unique_ptr<TreeNode>& node) { return node->name; }

TreeNode* Children::find(std::string_view name) const {
  if (!table_) return nullptr;
  auto found = table_->find(name);
  return found == table_->end() ? nullptr : found->get();
}

// The old entry is taken out first: the set refuses an insert under a name it already holds, and
// the new node would not get in.
std::unique_ptr<TreeNode> Children::put(std::unique_ptr<TreeNode> node) {
  if (!table_) table_ = std::make_unique<Table>();
  std::unique_ptr<TreeNode> replaced = take(node->name);
  table_->insert(std::move(node));
  return replaced;
}

std::unique_ptr<TreeNode> Children::take(std::string_view name) {
  if (!table_) return nullptr;
  auto found = table_->find(name);
  if (found == table_->end()) return nullptr;
  // Elements of a set are const in place; once extract() has unlinked one, its pointer can be
  // moved out.
  return std::move(table_->extract(found).value());
}

std::int64_t quiet_stamp() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

// Lists nothing yet: until hold_root() has given a folder, scan() returns before any listing.
TreeIndex::TreeIndex(std::string root_path, TreeObserver& observer) : observer_(observer) {
  root_.name = std::move(root_path);
  root_.is_dir = true;
}

// Climbs to the top, then joins the names in reverse: "b" in "a" under the root "/d" gives
// "/d/a/b". In a detached subtree the climb ends at its top node, so the root's path is missing.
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

// Matches the exact path alone; what lies deeper in an excluded folder stays out because scan()
// does not enter it.
bool TreeIndex::excluded(const TreeNode& dir, const std::string& name) const {
  if (excluded_.empty()) return false;
  const std::string below = relative_of(dir);
  return excluded_.contains(below.empty() ? name : below + '/' + name);
}

TreeNode& TreeIndex::nearest(const std::string& path) {
  TreeNode* at = &root_;
  // The slash test keeps siblings out: with the root "/d/in", "/d/inbox" shares the prefix but is
  // not below it.
  if (!path.starts_with(root_.name) ||
      (path.size() > root_.name.size() && path[root_.name.size()] != '/')) {
    return root_;
  }
  std::size_t from = root_.name.size();
  while (from < path.size()) {
    while (from < path.size() && path[from] == '/') ++from;
    const std::size_t end = std::min(path.find('/', from), path.size());
    if (end == from) break;
    TreeNode* next = at->children.find(std::string_view(path).substr(from, end - from));
    if (next == nullptr || !next->is_dir) break;
    at = next;
    from = end;
  }
  return *at;
}

// The quiet flag is cleared before the telling, so a second call tells nothing, and the descent
// stops at a node that is not quiet.
void TreeIndex::reveal(TreeNode& node, const std::function<void(const std::string&, bool)>& told) {
  node.listed = false;
  if (!node.quiet) return;
  node.quiet = false;
  told(path_of(node), node.is_dir);
  for (const auto& child : node.children) reveal(*child, told);
}

bool TreeIndex::contains(const TreeNode& node) const {
  const TreeNode* at = &node;
  while (at->parent != nullptr) at = at->parent;
  return at == &root_;
}

void TreeIndex::unwatch_subtree(TreeNode& node) {
  if (!node.is_dir) return;
  for (const auto& child : node.children) unwatch_subtree(*child);
  observer_.unwatch(node);
}

TreeNode& TreeIndex::add(TreeNode& dir, const std::string& name, bool is_dir, std::uint64_t inode) {
  auto node = std::make_unique<TreeNode>();
  node->name = name;
  node->inode = inode;
  node->is_dir = is_dir;
  return attach(std::move(node), dir, name);
}

void TreeIndex::erase(TreeNode& node) {
  if (node.parent == nullptr) return;  // the root stays, whatever happens to the folder
  drop(detach(node));
}

// The node must have a parent, so the root cannot be passed. Its watches stay on, for attach() to
// keep or drop() to end.
std::unique_ptr<TreeNode> TreeIndex::detach(TreeNode& node) {
  std::unique_ptr<TreeNode> owned = node.parent->children.take(node.name);
  owned->parent = nullptr;
  return owned;
}

TreeNode& TreeIndex::attach(std::unique_ptr<TreeNode> node, TreeNode& dir,
                            const std::string& name) {
  // The node stays where it is on the heap while its pointer moves into the table, so this
  // reference remains good.
  TreeNode& placed = *node;
  node->name = name;  // while no table holds it by its name
  node->parent = &dir;
  drop(dir.children.put(std::move(node)));
  return placed;
}

void TreeIndex::drop(std::unique_ptr<TreeNode> node) {
  if (node) unwatch_subtree(*node);
}

void TreeIndex::scan(TreeNode& dir, Scan mode, Reread reread) {
  const std::string path = path_of(dir);
  if (!observer_.watch(dir, path)) return;
  std::vector<DirEntry> entries;
  const bool quiet = mode == Scan::quiet;
  if (!root_folder_) return;  // lost: nothing to list beneath
  if (int error =
          list_directory(Place{root_folder_, relative_of(dir)}, entries, quiet ? quiet_since_ : 0);
      error != 0) {
    observer_.unreadable(dir, path, error);
    return;
  }
  if (reread != Reread::nothing) {
    std::unordered_set<std::string> present;
    for (const auto& entry : entries) present.insert(entry.name);
    // Collected first, as erasing during the walk would invalidate the iterator in use.
    std::vector<TreeNode*> gone;
    for (const auto& child : dir.children) {
      if (!present.contains(child->name)) gone.push_back(child.get());
    }
    for (TreeNode* node : gone) {
      observer_.left(*node, path + '/' + node->name);
      erase(*node);
    }
  }
  for (const auto& entry : entries) {
    if (excluded(dir, entry.name)) continue;
    TreeNode* known = dir.child(entry.name);
    // The same entry if kind and file id agree; a held id of 0 is unknown and is filled in. With
    // id 41 held and 57 listed, the name has passed to another entry, which replaces the old node
    // below.
    if (known != nullptr && known->is_dir == entry.is_dir &&
        (known->inode == entry.inode || known->inode == 0)) {
      known->inode = entry.inode;
      if (reread == Reread::subtree && known->is_dir) scan(*known, mode, reread);
      continue;
    }
    if (!quiet) {
      if (auto adopted = observer_.adopt(path + '/' + entry.name, entry)) {
        TreeNode& node = attach(std::move(adopted), dir, entry.name);
        if (node.is_dir) scan(node, mode, Reread::subtree);  // what came while it was in flight
        continue;
      }
    }
    TreeNode& node = add(dir, entry.name, entry.is_dir, entry.inode);
    node.listed = true;
    // Made while the quiet scan ran: new, and so is everything in it.
    const bool still_quiet = quiet && !entry.fresh;
    node.quiet = still_quiet;
    if (!still_quiet) observer_.appeared(path + '/' + entry.name, entry.is_dir);
    // The folder itself is reported before its contents are. Under a fresh one the mode turns to
    // report_new, so adopt() is asked there too.
    if (entry.is_dir) scan(node, still_quiet ? mode : Scan::report_new);
  }
}

}  // namespace tovrel::platform
