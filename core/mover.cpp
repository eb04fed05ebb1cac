/*
 * Passes moves on to the platform: move() tries at once and returns the result, while copy() and
 * retry() queue the work on the lane, which reports through `done`.
 */
#include "core/mover.hpp"

namespace tovrel {

platform::MoveResult SystemMover::move(const platform::Place& from, const platform::Folder& into,
                                       const std::string& name) {
  return platform::move_no_replace(from, into, name);
}

void SystemMover::copy(platform::Place from, std::shared_ptr<const platform::Folder> into,
                       platform::CopyLane::Names names, platform::CopyLane::Done done) {
  // The lane gets its own share of the folder, so it stays open even if the caller lets go.
  lane_.add(std::move(from), std::move(into), std::move(names), std::move(done));
}

void SystemMover::retry(platform::Place from, std::shared_ptr<const platform::Folder> into,
                        platform::CopyLane::Names names, platform::CopyLane::Done done) {
  lane_.retry(std::move(from), std::move(into), std::move(names), std::move(done));
}

}  // namespace tovrel
