#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/beneath.hpp"
#include "platform/result.hpp"

namespace tovrel {

// The quarantine folders, each held from the first time it was found: a
// link in its path is followed once, and a folder removed or moved away
// meanwhile is found, or made, again at its path: what `tovrel list` and
// `release` read is where files are held.
class HeldFolders {
 public:
  // Makes the folder at `dir`, with its parents, unless it is there.
  platform::Status make(const std::string& dir);
  // The folder at `dir`, held; or why there is none.
  platform::Result<std::shared_ptr<const platform::Folder>> find(const std::string& dir);
  // Whether the entry at `file` lies in a folder that holds the files held,
  // or was there already when such a folder was moved away.
  bool holds(const platform::Place& file);

 private:
  struct Former {
    std::shared_ptr<const platform::Folder> folder;
    std::int64_t left;  // when it was moved: what changed since is not ours
  };

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const platform::Folder>> folders_;
  std::vector<Former> former_;
};

}  // namespace tovrel
