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
  // Notes that the file `held_as` was held into `into` a moment ago, so that
  // it is known as held wherever its folder goes.
  void note_held(const std::shared_ptr<const platform::Folder>& into, const std::string& held_as)
      TOVREL_EXCLUDES(mutex_);
  // Whether the entry at `file` lies in a folder that holds the files held,
  // or is a file such a folder held when it was moved away.
  bool holds(const platform::Place& file) TOVREL_EXCLUDES(mutex_);

 private:
  // A quarantine folder, and the files it held, by inode: those it held
  // when it was found, and those held into it since. Known by what they are,
  // not by when they changed: a folder moved into Downloads is found moved
  // only at the next hold, by when a download may have been written into it.
  // Eight bytes a held file, in the order held; sorted once the folder has
  // moved away, when they are looked up.
  struct Known {
    std::shared_ptr<const platform::Folder> folder;
    std::vector<std::uint64_t> held;
  };
  static Known known_now(std::shared_ptr<const platform::Folder> folder);

  platform::Mutex mutex_;
  // Each quarantine folder as last found, by its path.
  std::unordered_map<std::string, Known> folders_ TOVREL_GUARDED_BY(mutex_);
  // The folders found before that, moved away since.
  std::vector<Known> former_ TOVREL_GUARDED_BY(mutex_);
};

}  // namespace tovrel
