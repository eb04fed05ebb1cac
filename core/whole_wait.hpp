#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "platform/beneath.hpp"
#include "platform/whole_file.hpp"

namespace tovrel {

// Waits until a file is whole (nobody writes it any more): a lane of the
// system's, or a test's hand. The record waits so for each held file, the
// screening for the contents of each new one.
class WholeWait {
 public:
  virtual ~WholeWait() = default;
  // Calls `whole`, on the wait's own thread, once nobody writes the file at
  // `file` any more or it is gone, and with a `bound`, once that has passed
  // whatever its writer does; not before `delay` has passed (as
  // platform::WholeFileWaiter::when_whole does). Called from any thread.
  virtual void when_whole(platform::Place file, std::function<void(platform::Whole)> whole,
                          std::optional<std::chrono::milliseconds> bound,
                          std::chrono::milliseconds delay) = 0;
  // Forgets the files still waited for, without calling their `whole`.
  // Called by the guard's main thread as it stops.
  virtual void stop() = 0;
};

// The system's wait: a WholeFileWaiter of its own.
class LaneWait final : public WholeWait {
 public:
  void when_whole(platform::Place file, std::function<void(platform::Whole)> whole,
                  std::optional<std::chrono::milliseconds> bound,
                  std::chrono::milliseconds delay) override {
    lane_.when_whole(std::move(file), std::move(whole), bound, delay);
  }
  void stop() override { lane_.stop(); }

 private:
  platform::WholeFileWaiter lane_;
};

}  // namespace tovrel
