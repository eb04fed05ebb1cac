#pragma once

#include <memory>
#include <string>

#include "platform/beneath.hpp"
#include "platform/copy_lane.hpp"

namespace tovrel {

// Moves held files: the rename, and the lane for copies across file
// systems. move, copy and retry are called from any thread that holds a
// file (the delivery thread, the judging lane's, the scanner's); stop by the
// guard's main thread as it stops.
class Mover {
 public:
  virtual ~Mover() = default;
  // platform::move_no_replace.
  virtual platform::MoveResult move(const platform::Place& from, const platform::Folder& into,
                                    const std::string& name) = 0;
  // platform::CopyLane::add and retry.
  virtual void copy(platform::Place from, std::shared_ptr<const platform::Folder> into,
                    platform::CopyLane::Names names, platform::CopyLane::Done done) = 0;
  virtual void retry(platform::Place from, std::shared_ptr<const platform::Folder> into,
                     platform::CopyLane::Names names, platform::CopyLane::Done done) = 0;
  // Ends the copy in hand and forgets the files that wait for their writers.
  virtual void stop() = 0;
};

// The system's: move_no_replace, and a CopyLane of its own.
class SystemMover final : public Mover {
 public:
  platform::MoveResult move(const platform::Place& from, const platform::Folder& into,
                            const std::string& name) override;
  void copy(platform::Place from, std::shared_ptr<const platform::Folder> into,
            platform::CopyLane::Names names, platform::CopyLane::Done done) override;
  void retry(platform::Place from, std::shared_ptr<const platform::Folder> into,
             platform::CopyLane::Names names, platform::CopyLane::Done done) override;
  void stop() override { lane_.stop(); }

 private:
  platform::CopyLane lane_;
};

}  // namespace tovrel
