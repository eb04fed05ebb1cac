#include "platform/tree_index.hpp"

#include <unordered_set>
#include <utility>

namespace tovrel::platform {

TreeNode* TreeNode::child(const std::string& child_name) const {
  auto found = children.find(child_name);
  return found == children.end() ? nullptr : found->second.get();
}

TreeIndex::TreeIndex(std::string root_path, TreeObserver& observer) : observer_(observer) {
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

bool TreeIndex::contains(const TreeNode& node) const {
  const TreeNode* at = &node;
  while (at->parent != nullptr) at = at->parent;
  return at == &root_;
}

void TreeIndex::unwatch_subtree(TreeNode& node) {
  if (!node.is_dir) return;
  for (auto& [name, child] : node.children) unwatch_subtree(*child);
  observer_.unwatch(node);
}

TreeNode& TreeIndex::add(TreeNode& dir, const std::string& name, bool is_dir, std::uint64_t inode) {
  auto& slot = dir.children[name];
  if (slot) unwatch_subtree(*slot);
  slot = std::make_unique<TreeNode>();
  slot->name = name;
  slot->parent = &dir;
  slot->inode = inode;
  slot->is_dir = is_dir;
  return *slot;
}

void TreeIndex::erase(TreeNode& node) {
  if (node.parent == nullptr) return;  // the root stays, whatever happens to the folder
  drop(detach(node));
}

std::unique_ptr<TreeNode> TreeIndex::detach(TreeNode& node) {
  auto& siblings = node.parent->children;
  auto found = siblings.find(node.name);
  std::unique_ptr<TreeNode> owned = std::move(found->second);
  siblings.erase(found);
  owned->parent = nullptr;
  return owned;
}

TreeNode& TreeIndex::attach(std::unique_ptr<TreeNode> node, TreeNode& dir,
                            const std::string& name) {
  auto& slot = dir.children[name];
  if (slot) unwatch_subtree(*slot);
  slot = std::move(node);
  slot->name = name;
  slot->parent = &dir;
  return *slot;
}

void TreeIndex::drop(std::unique_ptr<TreeNode> node) {
  if (node) unwatch_subtree(*node);
}

void TreeIndex::scan(TreeNode& dir, Scan mode, Reread reread) {
  const std::string path = path_of(dir);
  if (!observer_.watch(dir, path)) return;
  std::vector<DirEntry> entries;
  const bool quiet = mode == Scan::quiet;
  if (int error = list_directory(path, dir.parent == nullptr, entries); error != 0) {
    observer_.unreadable(dir, path, error);
    return;
  }
  if (reread != Reread::nothing) {
    std::unordered_set<std::string> present;
    for (const auto& entry : entries) present.insert(entry.name);
    std::vector<TreeNode*> gone;
    for (auto& [name, child] : dir.children) {
      if (!present.contains(name)) gone.push_back(child.get());
    }
    for (TreeNode* node : gone) erase(*node);
  }
  for (const auto& entry : entries) {
    TreeNode* known = dir.child(entry.name);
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
    node.quiet = quiet;
    if (!quiet) observer_.appeared(path + '/' + entry.name, entry.is_dir);
    if (entry.is_dir) scan(node, mode);
  }
}

}  // namespace tovrel::platform
