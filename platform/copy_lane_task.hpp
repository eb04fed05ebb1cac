#pragma once

// A move on the copy lane: the same on every system up to the copy itself,
// which each system makes its own way (copy_lane_<system>.cpp).

#include <memory>
#include <string>

#include "platform/copy_lane.hpp"
#include "platform/whole_file_task.hpp"

namespace tovrel::platform {

// Why a move on the lane did not happen, where the error number alone does
// not say it.
inline constexpr const char* kGoneMeanwhile =
    "it was moved or replaced while it waited; nothing of it was touched";
inline constexpr const char* kStillWritten = "it is still being written";

class CopyTask final : public WholeFileWaiter::Task {
 public:
  // `rename_first`: the move could not be made for want of descriptors, and
  // its rename is tried again before the file is copied.
  CopyTask(Place from, std::shared_ptr<const Folder> into, CopyLane::Names names,
           CopyLane::Done done, CopyLane::Wait wait, bool rename_first);

  Next before() override;
  // The copy, each system's own.
  Next whole(FoundFile& file) override;
  void failed(const Error& error) override { end(error, {}); }
  void replaced() override;
  void still_written() override;

 private:
  // Tells how it went, unless the lane stops and nothing was moved (a move
  // made is told, so that it is said and recorded).
  void end(const MoveResult& result, const std::string& name);

  std::shared_ptr<const Folder> into_;
  CopyLane::Names names_;
  CopyLane::Done done_;
  bool rename_first_;
};

}  // namespace tovrel::platform
