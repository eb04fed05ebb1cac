#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/beneath.hpp"
#include "platform/result.hpp"
#include "platform/thread_safety.hpp"

namespace tovrel {

// The quarantine folders, each held from the first time it was found: a
// link in its path is followed once, and a folder removed or moved away
// meanwhile is found, or made, again at its path: what `tovrel list` and
// `release` read is where files are held. Called from the main thread at
// start, and from any thread that holds a file (the delivery thread, the
// judging lane's and the scanner's).
class HeldFolders {
 public:
  // Makes the folder at `dir`, with its parents, unless it is there.
  platform::Status make(const std::string& dir);
  // The folder at `dir`, held; or why there is none.
  platform::Result<std::shared_ptr<const platform::Folder>> find(const std::string& dir)
      TOVREL_EXCLUDES(mutex_);
  // Whether the entry at `file` lies in a folder that holds the files held,
  // or was there already when such a folder was moved away.
  bool holds(const platform::Place& file) TOVREL_EXCLUDES(mutex_);

 private:
  struct Former {
    std::shared_ptr<const platform::Folder> folder;
    std::int64_t left;  // when it was moved: what changed since is not ours
  };

  platform::Mutex mutex_;
  // Each quarantine folder as last found, by its path.
  std::unordered_map<std::string, std::shared_ptr<const platform::Folder>> folders_
      TOVREL_GUARDED_BY(mutex_);
  // The folders found before that, moved away since.
  std::vector<Former> former_ TOVREL_GUARDED_BY(mutex_);
};

}  // namespace tovrel
