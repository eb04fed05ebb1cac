#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "watch/tree_index.hpp"

namespace tovrel::test {

// Folders and files in memory, listed as the system's listing lists a disk,
// change times included: for tests that step the watch engine by hand, with
// no kernel, no threads and no waiting. Paths are relative, names parted by
// '/'.
class MemoryTree {
 public:
  // Makes the entry, and every folder on its way that is missing.
  void make(const std::string& path, bool is_dir = false);
  void remove(const std::string& path);
  // The entry keeps its inode, as a rename does.
  void rename(const std::string& from, const std::string& to);
  // Makes the entry, and everything below it, look as if it had been there
  // long before.
  void age(const std::string& path);
  // Runs `then` once, when `folder` is next about to be listed: what happens
  // while a walk of the tree is on its way.
  void while_listing(const std::string& folder, std::function<void()> then);
  watch::TreeIndex::Lister lister();
  // The entry's inode; 0 when there is none.
  std::uint64_t inode(const std::string& path) const;
  bool is_dir(const std::string& path) const;

 private:
  struct Node {
    std::uint64_t inode = 0;
    bool is_dir = true;
    std::int64_t changed = 0;
    std::map<std::string, Node> children;
  };
  // The folder that holds `path`, and the last name of `path`.
  Node& parent_of(const std::string& path, std::string& name, bool make_missing);
  const Node* find(const std::string& path) const;
  int list(const std::string& folder, std::vector<platform::DirEntry>& entries,
           std::int64_t fresh_since);

  Node root_;
  std::uint64_t next_inode_ = 2;
  std::map<std::string, std::function<void()>> hooks_;
};

}  // namespace tovrel::test
