/*
 * Keeps first halves by cookie until a second half or a listing takes one, node and all, or until
 * expiry hands it to `unpaired`.
 */
#include "watch/rename_pairs.hpp"

namespace tovrel::watch {

void RenamePairs::first(std::uint32_t cookie, Half half, const Unpaired& unpaired) {
  // try_emplace leaves a waiting half as it was, so `unpaired` gets the old one before it is
  // overwritten.
  auto [slot, fresh] = halves_.try_emplace(cookie);
  if (!fresh) unpaired(slot->second);
  slot->second = std::move(half);
}

std::optional<RenamePairs::Half> RenamePairs::second(std::uint32_t cookie) {
  auto half = halves_.extract(cookie);
  if (half.empty()) return std::nullopt;
  return std::move(half.mapped());
}

std::optional<RenamePairs::Half> RenamePairs::take_by_inode(std::uint64_t inode, bool is_dir) {
  for (auto half = halves_.begin(); half != halves_.end(); ++half) {
    const auto& node = half->second.node;
    if (node && node->inode == inode && node->is_dir == is_dir) {
      Half taken = std::move(half->second);
      halves_.erase(half);
      return taken;
    }
  }
  return std::nullopt;
}

void RenamePairs::expire(Clock::time_point now, const Unpaired& unpaired) {
  for (auto half = halves_.begin(); half != halves_.end();) {
    // Seen at 100 ms, a half expires at 120 ms exactly, the moment due() gives.
    if (now - half->second.seen >= kWindow) {
      unpaired(half->second);
      half = halves_.erase(half);
    } else {
      ++half;
    }
  }
}

void RenamePairs::expire_all(const Unpaired& unpaired) {
  // `unpaired` must not add or take halves here: that could invalidate the loop's iterator.
  for (auto& [cookie, half] : halves_) unpaired(half);
  halves_.clear();
}

std::optional<RenamePairs::Clock::time_point> RenamePairs::due() const {
  std::optional<Clock::time_point> due;
  for (const auto& [cookie, half] : halves_) {
    if (!due || half.seen + kWindow < *due) due = half.seen + kWindow;
  }
  return due;
}

}  // namespace tovrel::watch
