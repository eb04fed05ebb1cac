#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/held_folders.hpp"
#include "core/hold.hpp"
#include "core/host_rules.hpp"
#include "core/mover.hpp"
#include "platform/beneath.hpp"
#include "platform/result.hpp"

namespace tovrel {

// The move of a file into the quarantine folder: under a free name there,
// through the Mover (a rename, or a copy on the copy lane across file
// systems), into the folder as it was first found (HeldFolders). Called from
// the delivery thread, the judging lane's thread and the scanner's thread;
// its only state is the folders', which keep their own lock.
class Holding {
 public:
  Holding(const HostRules& rules, Mover& mover, std::string quarantine_dir);

  const std::string& quarantine_dir() const { return quarantine_dir_; }

  // The quarantine folder, found if it is there: a link to it is followed
  // the first time, and not again.
  platform::Result<std::shared_ptr<const platform::Folder>> quarantine_folder() {
    return folders_.find(quarantine_dir_);
  }
  // Whether the entry at `file` lies in a quarantine folder (one moved or
  // mounted into the watched tree): held already, and no download.
  bool holds(const platform::Place& file) { return folders_.holds(file); }

  // Moves the file at `from` (named `filepath`) into the quarantine folder;
  // `then` is told how it went, at once on this thread, or on the copy lane's
  // thread once a copy across file systems is done.
  void hold_into(const std::string& filepath, const platform::Place& from,
                 std::function<void(const Hold&)> then);
  // The same, into the quarantine folder as found a moment ago.
  void hold_into(const std::string& filepath, const platform::Place& from,
                 platform::Result<std::shared_ptr<const platform::Folder>> found,
                 std::function<void(const Hold&)> then);

 private:
  const HostRules& rules_;
  Mover& mover_;
  const std::string quarantine_dir_;
  HeldFolders folders_;
};

}  // namespace tovrel
