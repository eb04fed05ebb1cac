#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/beneath.hpp"
#include "platform/move.hpp"
#include "platform/whole_file.hpp"

namespace tovrel::platform {

// Moves entries across file systems on a thread of its own, so that a large
// file, or one still being written, holds up nothing else: a file is copied
// once it is whole (a WholeFileWaiter's wait: nobody has it open for
// writing, however long that takes), and the files after it go on
// meanwhile. A regular file is copied with contents, permission bits and
// timestamps, and a link is recreated as a link; any other kind of entry is
// refused. On failure the source stays and nothing is left in the target
// folder.
//
// The lane acts on a file only once it has found, at that moment, that its
// path still leads to it beneath the held folder, through real folders: a
// file moved or replaced meanwhile is gone (ENOENT), and nothing elsewhere
// is read or deleted. A file is deleted only if it is unchanged since it was
// copied. Where the system cannot say whether a file is still written, it is
// copied only once it has been quiet for a while, never while its writer
// writes. A shortage of descriptors delays a move, it never fails one.
class CopyLane {
 public:
  // Where a copy is written, in the folder it goes to, until it is whole,
  // where the system cannot make a file without a name: a folder of the
  // lane's own, so that no partial copy ever has a name a download may have.
  static constexpr const char* kUnfinished = ".tovrel-unfinished";

  // The n-th name to try for the copy in its folder (n = 0, 1, ...); empty
  // when none is left.
  using Names = std::function<std::string(int n)>;
  // How it went, and the name tried last (the copy's, when moved).
  using Done = std::function<void(const MoveResult& result, const std::string& name)>;
  // Whether a file still written is waited for, or refused at once (EBUSY).
  enum class Wait { for_writers, not_at_all };

  CopyLane() = default;
  CopyLane(const CopyLane&) = delete;
  CopyLane& operator=(const CopyLane&) = delete;

  // Moves the entry at `from` into `into`; `done` is called on the lane's
  // thread. Any thread, the lane's own too (from a `done`). The copy appears under its name only
  // once it is whole, and what is deleted is the very file that was copied, never whatever has its
  // name by then.
  void add(Place from, std::shared_ptr<const Folder> into, Names names, Done done,
           Wait wait = Wait::for_writers);
  // A move that could not be made for want of descriptors (EMFILE, ENFILE):
  // the rename is tried again on the lane until they are free, and a move
  // across file systems is then copied as add() does.
  void retry(Place from, std::shared_ptr<const Folder> into, Names names, Done done);
  // Ends the copy in hand (its partial copy goes, its source stays) and
  // forgets the files still waiting, without calling their `done`. Files
  // added afterwards are moved as before. Any thread but the lane's.
  void stop() { waiter_.stop(); }

 private:
  WholeFileWaiter waiter_{"tovrel-copy"};
};

}  // namespace tovrel::platform
