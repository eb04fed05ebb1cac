#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/beneath.hpp"
#include "platform/result.hpp"

namespace tovrel::platform {

// Where a move that did not fail ended: moved, under the name asked for;
// not moved, the name being taken; or not moved, `into` being on another
// file system, where only a CopyLane can move it.
enum class Moved { moved, taken, elsewhere };
using MoveResult = Result<Moved>;
inline bool moved(const MoveResult& result) { return result && *result == Moved::moved; }

// Renames the entry at `from` into the folder `into` as `name`, without ever
// replacing an entry there. The entry is reached through real folders only:
// where its path no longer leads there, it is gone (ENOENT), and nothing
// elsewhere is touched. On failure the source stays.
MoveResult move_no_replace(const Place& from, const Folder& into, const std::string& name);

// Whether somebody is writing the file at `file` now, as far as the system
// can tell: a writer seen (a lease refused for a writer), or, where no lease
// can be had, a change in the last second. False for anything but a file.
bool being_written(const Place& file);

// How a wait for a file to be whole ended: nobody writes it any more; it is
// gone from its place (moved, removed, replaced); or its writer still has it
// open when the wait's bound has passed.
enum class Whole { whole, gone, still_written };

// Moves entries across file systems on a thread of its own, so that a large
// file, or one still being written, holds up nothing else: a file is copied
// once nobody has it open for writing, however long that takes, and the
// files after it go on meanwhile. A file waiting for its writer costs no
// descriptor. A regular file is copied with contents, permission bits and
// timestamps, and a link is recreated as a link; any other kind of entry is
// refused. On failure the source stays and nothing is left in the target
// folder.
//
// The lane acts on a file only once it has found, at that moment, that its
// path still leads to it beneath the held folder, through real folders: a
// file moved or replaced meanwhile is gone (ENOENT), and nothing elsewhere
// is read or deleted. A file is deleted only if it is unchanged since it was
// copied. Where the system cannot say whether a file is still written (no
// lease for it: a file of another user's, or a file system without leases),
// it is copied only once it has been quiet for a while, never while its
// writer writes. A shortage of descriptors delays a move, it never fails one.
class CopyLane {
 public:
  // The n-th name to try for the copy in its folder (n = 0, 1, ...); empty
  // when none is left.
  using Names = std::function<std::string(int n)>;
  // How it went, and the name tried last (the copy's, when moved).
  using Done = std::function<void(const MoveResult& result, const std::string& name)>;
  // Whether a file still written is waited for, or refused at once (EBUSY).
  enum class Wait { for_writers, not_at_all };

  CopyLane();
  ~CopyLane();
  CopyLane(const CopyLane&) = delete;
  CopyLane& operator=(const CopyLane&) = delete;

  // Moves the entry at `from` into `into`; `done` is called on the lane's
  // thread. The copy appears under its name only once it is whole, and what
  // is deleted is the very file that was copied, never whatever has its name
  // by then.
  void add(Place from, std::shared_ptr<const Folder> into, Names names, Done done,
           Wait wait = Wait::for_writers);
  // A move that could not be made for want of descriptors (EMFILE, ENFILE):
  // the rename is tried again on the lane until they are free, and a move
  // across file systems is then copied as add() does.
  void retry(Place from, std::shared_ptr<const Folder> into, Names names, Done done);
  // Calls `whole` on the lane's thread once nobody writes the file at `file`
  // any more (at once when nobody does now), or once it is gone; not before
  // `delay` has passed.
  //
  // With a `bound`, the wait is for a verdict on what the file holds: it
  // also ends once the bound has passed, whatever its writer does, and a
  // file whose writers the system cannot see is taken as whole once it
  // holds something and has been quiet for a second.
  void when_whole(Place file, std::function<void(Whole)> whole,
                  std::optional<std::chrono::milliseconds> bound = std::nullopt,
                  std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Ends the copy in hand (its partial copy goes, its source stays) and
  // forgets the files still waiting, without calling their `done`. Files
  // added afterwards are moved as before.
  void stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tovrel::platform
