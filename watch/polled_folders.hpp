#pragma once

#include <chrono>
#include <optional>
#include <unordered_set>
#include <vector>

#include "watch/tree_index.hpp"

namespace tovrel::watch {

// The fallback past the system's watch limit: a folder that cannot be
// watched is listed on a tick instead, as its events would have told, until
// a watch is free for it. A slow pass stretches the tick, so that polling
// never takes more than a tenth of the time. The limit is said once, for the
// first folder it stops. Time is given, not read, so that it can be stepped.
class PolledFolders {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kInterval = std::chrono::seconds(1);
  static constexpr int kCostShare = 10;

  // True when the limit is to be said: the first folder it ever stopped.
  bool add(TreeNode* dir, Clock::time_point now);
  // Watched at last, or gone.
  void erase(TreeNode* dir) { folders_.erase(dir); }
  bool contains(TreeNode* dir) const { return folders_.contains(dir); }
  // When the next pass is due; nullopt when no folder is polled.
  std::optional<Clock::time_point> due() const;
  // The folders to list now, if a pass is due by `now`. A listing may drop
  // (and free) folders still to come: contains() says which are left.
  std::vector<TreeNode*> take_pass(Clock::time_point now) const;
  // The pass that began at `began` ended at `ended`: the next is due one
  // tick later, the tick stretched by what the pass cost.
  void passed(Clock::time_point began, Clock::time_point ended);

 private:
  std::unordered_set<TreeNode*> folders_;
  Clock::duration interval_ = kInterval;
  Clock::time_point next_;
  bool said_ = false;
};

}  // namespace tovrel::watch
