#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/beneath.hpp"

namespace tovrel::platform {

// Whether somebody is writing the file at `file` now, as far as the system
// can tell: a writer seen (a lease refused for a writer, a file Windows will
// not share), or, where no lease can be had, a change in the last second.
// False for anything but a file.
bool being_written(const Place& file);

// How a wait for a file to be whole ended: nobody writes it any more; it is
// gone from its place (moved, removed, replaced); or its writer still has it
// open when the wait's bound has passed.
enum class Whole { whole, gone, still_written };

// Waits for files to be whole, on a thread of its own, so that a file still
// being written holds up nothing else: each is looked at when its writer
// may have let go (a close seen by the system), or now and then where the
// system tells nothing, and the files after it go on meanwhile. A file that
// waits costs no descriptor. A file is looked at only where its path still
// leads to it beneath its held folder, through real folders: one moved or
// replaced meanwhile is gone.
//
// Where the system cannot say whether a file is still written (no lease for
// it: a file of another user's, or a file system without leases), it is
// taken as whole once it has been quiet for a while since a writer closed
// it, or for longer still when no close was seen. A shortage of descriptors
// delays a look, it never ends a wait.
class WholeFileWaiter {
 public:
  // `role`: the name its thread goes by (ps, top), which says whose files
  // it waits for.
  explicit WholeFileWaiter(const char* role = "tovrel-whole");
  ~WholeFileWaiter();
  WholeFileWaiter(const WholeFileWaiter&) = delete;
  WholeFileWaiter& operator=(const WholeFileWaiter&) = delete;

  // Any thread, the waiter's own too. Calls `whole` on the waiter's thread
  // once nobody writes the file at
  // `file` any more (at once when nobody does now), or once it is gone; not
  // before `delay` has passed. Anything but a regular file is whole.
  //
  // With a `bound`, the wait is for a verdict on what the file holds: it
  // also ends once the bound has passed, whatever its writer does, and a
  // file whose writers the system cannot see is taken as whole once it
  // holds something and has been quiet for a second.
  void when_whole(Place file, std::function<void(Whole)> whole,
                  std::optional<std::chrono::milliseconds> bound = std::nullopt,
                  std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Ends the waits in hand without calling them back. Files added
  // afterwards are waited for as before. Any thread but the waiter's.
  void stop();

  // A file waited for, and what is done with it once it is whole: what
  // when_whole() adds, and what the copy lane adds, a copy
  // (whole_file_task.hpp).
  class Task;
  // Any thread, the waiter's own too.
  void add(std::unique_ptr<Task> task);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tovrel::platform
