/*
 * Keeps a tree of nodes nested by name in maps and answers listings from it as a disk would, with
 * errno values for failures. Changes go through parent_of, which splits a path into its folder and
 * last name; lookups go through find, which gives null for a missing path. The function from
 * lister() leads to list, which first runs a hook set for that folder and only then reads the
 * tree, so a test can change it in mid-walk.
 */
#include "memory_tree.hpp"

#include <cerrno>
#include <stdexcept>

namespace tovrel::test {

// Walks one step for each '/', so "a/b/c" passes a and b and leaves "c" in name, whether or not
// that entry exists. A path without '/' gives the root.
MemoryTree::Node& MemoryTree::parent_of(const std::string& path, std::string& name,
                                        bool make_missing) {
  Node* at = &root_;
  std::size_t from = 0;
  for (std::size_t slash; (slash = path.find('/', from)) != std::string::npos; from = slash + 1) {
    const std::string step = path.substr(from, slash - from);
    auto found = at->children.find(step);
    if (found == at->children.end()) {
      if (!make_missing) throw std::invalid_argument("no folder on the way to " + path);
      found = at->children.emplace(step, Node{next_inode_++, true, watch::quiet_stamp(), {}}).first;
    }
    at = &found->second;
  }
  name = path.substr(from);
  return *at;
}

// Making a path again replaces its node: it gets a new inode and loses what was below it.
void MemoryTree::make(const std::string& path, bool is_dir) {
  std::string name;
  Node& parent = parent_of(path, name, true);
  parent.children[name] = Node{next_inode_++, is_dir, watch::quiet_stamp(), {}};
}

// A missing last name is ignored, but a missing folder on the way throws.
void MemoryTree::remove(const std::string& path) {
  std::string name;
  parent_of(path, name, false).children.erase(name);
}

void MemoryTree::rename(const std::string& from, const std::string& to) {
  std::string old_name;
  Node& old_parent = parent_of(from, old_name, false);
  auto moving = old_parent.children.extract(old_name);
  if (moving.empty()) throw std::invalid_argument("nothing at " + from);
  moving.mapped().changed = watch::quiet_stamp();  // a rename changes the entry
  std::string new_name;
  Node& new_parent = parent_of(to, new_name, false);
  moving.key() = new_name;
  // An entry already at the target is replaced, with everything below it; the moved one brings its
  // inode and children along.
  new_parent.children.insert_or_assign(new_name, std::move(moving.mapped()));
}

void MemoryTree::age(const std::string& path) {
  std::string name;
  const std::function<void(Node&)> long_ago = [&](Node& node) {
    node.changed = 1;
    for (auto& [child, below] : node.children) long_ago(below);
  };
  long_ago(parent_of(path, name, false).children.at(name));
}

void MemoryTree::while_listing(const std::string& folder, std::function<void()> then) {
  hooks_[folder] = std::move(then);
}

int MemoryTree::list(const std::string& folder, std::vector<platform::DirEntry>& entries,
                     std::int64_t fresh_since) {
  // The hook is taken out before it runs, so it runs once and may set another for the same folder.
  // The lookup comes after it, so its changes show in this very listing, even the removal of the
  // folder.
  if (auto hook = hooks_.extract(folder); !hook.empty()) hook.mapped()();
  const Node* at = find(folder);
  if (at == nullptr) return ENOENT;
  if (!at->is_dir) return ENOTDIR;
  for (const auto& [name, node] : at->children) {
    // With fresh_since 0 no entry counts as fresh; otherwise a stamp equal to it does.
    entries.push_back(
        {name, node.inode, node.is_dir, fresh_since != 0 && node.changed >= fresh_since});
  }
  return 0;
}

const MemoryTree::Node* MemoryTree::find(const std::string& path) const {
  const Node* at = &root_;
  if (path.empty()) return at;
  for (std::size_t from = 0;;) {
    const std::size_t slash = path.find('/', from);
    // At the last name slash is npos, and the huge count this gives makes substr stop at the end
    // of the path.
    auto found = at->children.find(path.substr(from, slash - from));
    if (found == at->children.end()) return nullptr;
    at = &found->second;
    if (slash == std::string::npos) return at;
    from = slash + 1;
  }
}

std::uint64_t MemoryTree::inode(const std::string& path) const {
  const Node* at = find(path);
  return at != nullptr ? at->inode : 0;
}

bool MemoryTree::is_dir(const std::string& path) const {
  const Node* at = find(path);
  return at != nullptr && at->is_dir;
}

watch::TreeIndex::Lister MemoryTree::lister() {
  // Holds a bare pointer to this tree, which must outlive the function returned.
  return [this](const platform::Place& folder, std::vector<platform::DirEntry>& entries,
                std::int64_t fresh_since) {
    return platform::status_of(list(folder.relative, entries, fresh_since));
  };
}

}  // namespace tovrel::test
