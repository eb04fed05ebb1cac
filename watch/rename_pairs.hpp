#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "watch/report_queue.hpp"
#include "watch/tree_index.hpp"

namespace tovrel::watch {

// The first halves of renames, each waiting for its second. A system that
// tells a rename in two halves (inotify: IN_MOVED_FROM, then IN_MOVED_TO with
// the same cookie) queues both microseconds apart; a first half whose second
// has not come within the window was a move out of the tree. Time is given,
// not read, so that the pairing can be stepped.
class RenamePairs {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWindow = std::chrono::milliseconds(20);

  // The entry is out of the tree until its second half puts it back.
  struct Half {
    std::unique_ptr<TreeNode> node;  // null when the index did not hold it
    std::string path;                // where it was
    bool is_dir = false;
    Clock::time_point seen;
    ReportQueue::Position left = 0;  // the last report queued before it left
  };
  // What becomes of a half that never paired: a move out of the tree.
  using Unpaired = std::function<void(Half&)>;

  // A first half; one still waiting under the same cookie is unpaired first.
  void first(std::uint32_t cookie, Half half, const Unpaired& unpaired);
  // The first half of this second half, if it is waiting.
  std::optional<Half> second(std::uint32_t cookie);
  // The waiting half whose entry has this inode: found by a listing before
  // its second half was read (a move into a folder not watched yet).
  std::optional<Half> take_by_inode(std::uint64_t inode, bool is_dir);
  // Unpairs every half whose window has closed by `now`.
  void expire(Clock::time_point now, const Unpaired& unpaired);
  // Unpairs them all: what the kernel would have said of them is lost.
  void expire_all(const Unpaired& unpaired);
  // When the next window closes; nullopt when none waits.
  std::optional<Clock::time_point> due() const;
  bool empty() const { return halves_.empty(); }

 private:
  std::unordered_map<std::uint32_t, Half> halves_;
};

}  // namespace tovrel::watch
