#include "watch/polled_folders.hpp"

#include <algorithm>
#include <utility>

namespace tovrel::watch {

bool PolledFolders::add(TreeNode* dir, Clock::time_point now) {
  // The first folder starts the tick: it is listed now by its caller, and
  // again one tick later.
  if (folders_.empty()) next_ = now + interval_;
  folders_.insert(dir);
  return !std::exchange(said_, true);
}

std::optional<PolledFolders::Clock::time_point> PolledFolders::due() const {
  if (folders_.empty()) return std::nullopt;
  return next_;
}

std::vector<TreeNode*> PolledFolders::take_pass(Clock::time_point now) const {
  std::vector<TreeNode*> pass;
  if (folders_.empty() || now < next_) return pass;
  pass.assign(folders_.begin(), folders_.end());
  return pass;
}

void PolledFolders::passed(Clock::time_point began, Clock::time_point ended) {
  interval_ = std::max<Clock::duration>(kInterval, (ended - began) * kCostShare);
  next_ = ended + interval_;
}

}  // namespace tovrel::watch
