// The copy lane's front end, the same on every system: a move waits on the
// lane's WholeFileWaiter until its file is whole, after trying its rename
// again where it was short of descriptors; then the system copies it.

#include "platform/copy_lane.hpp"

#include <cerrno>

#include "platform/copy_lane_task.hpp"

namespace tovrel::platform {

CopyTask::CopyTask(Place from, std::shared_ptr<const Folder> into, CopyLane::Names names,
                   CopyLane::Done done, CopyLane::Wait wait, bool rename_first)
    : Task(std::move(from), Clock::time_point::min(), Clock::time_point::max(),
           wait == CopyLane::Wait::for_writers),
      into_(std::move(into)),
      names_(std::move(names)),
      done_(std::move(done)),
      rename_first_(rename_first) {}

// The rename, tried again: on to the copy when the file is on another file
// system.
CopyTask::Next CopyTask::before() {
  if (!rename_first_) return Next::look;
  for (int n = 0;; ++n) {
    const std::string name = names_(n);
    if (name.empty()) {
      end(Moved::taken, {});
      return Next::done;
    }
    const MoveResult result = move_no_replace(file(), *into_, name);
    if (result && *result == Moved::taken) continue;
    if (result && *result == Moved::elsewhere) {
      rename_first_ = false;
      return Next::look;
    }
    if (!result && out_of_descriptors(result.error())) return Next::starved;
    end(result, name);
    return Next::done;
  }
}

void CopyTask::replaced() { end(Error{ENOENT, kGoneMeanwhile}, {}); }

void CopyTask::still_written() { end(Error{EBUSY, kStillWritten}, {}); }

void CopyTask::end(const MoveResult& result, const std::string& name) {
  if ((!stopping() || moved(result)) && done_) done_(result, name);
}

void CopyLane::add(Place from, std::shared_ptr<const Folder> into, Names names, Done done,
                   Wait wait) {
  waiter_.add(std::make_unique<CopyTask>(std::move(from), std::move(into), std::move(names),
                                         std::move(done), wait, false));
}

void CopyLane::retry(Place from, std::shared_ptr<const Folder> into, Names names, Done done) {
  waiter_.add(std::make_unique<CopyTask>(std::move(from), std::move(into), std::move(names),
                                         std::move(done), Wait::for_writers, true));
}

}  // namespace tovrel::platform
