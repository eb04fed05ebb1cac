/*
 * Counts the verdicts each file is still owed and remembers those just given, all under one mutex.
 * A call to owe raises a file's count; settle lowers it and adds to the told list that
 * told_a_moment_ago searches. Quiet downloads sit in a separate set that settle does not consult.
 */
#include "core/owed_verdicts.hpp"

#include <algorithm>

namespace tovrel {

void OwedVerdicts::owe(const platform::Identity& file) {
  platform::MutexLock lock(mutex_);
  auto& owed = owed_[key_of(file)];
  ++owed.verdicts;
  // Owing again renews the order, so the entry just touched is not the one dropped below.
  owed.order = owed_count_++;
  if (owed_.size() > kKept) {
    owed_.erase(std::min_element(owed_.begin(), owed_.end(), [](const auto& a, const auto& b) {
      return a.second.order < b.second.order;
    }));
  }
}

bool OwedVerdicts::owes(const platform::Identity& file) const {
  platform::MutexLock lock(mutex_);
  return owed_.contains(key_of(file));
}

bool OwedVerdicts::settle(const platform::Identity& file, Time now) {
  platform::MutexLock lock(mutex_);
  const auto found = owed_.find(key_of(file));
  if (found == owed_.end()) return false;
  // A file owed two stays after the first settle and goes at the second, so owes can test presence
  // alone.
  if (--found->second.verdicts == 0) owed_.erase(found);
  while (!told_.empty() && (told_.size() >= kToldMost || now - told_.front().at > kToldKept)) {
    told_.pop_front();
  }
  told_.push_back({file, now});
  return true;
}

bool OwedVerdicts::told_a_moment_ago(const platform::Identity& file, Time now) const {
  platform::MutexLock lock(mutex_);
  return std::any_of(told_.begin(), told_.end(), [&](const Told& told) {
    // Age is checked again because old entries leave only when settle runs.
    return told.identity.device == file.device && told.identity.id == file.id &&
           told.identity.size == file.size && now - told.at <= kToldKept;
  });
}

void OwedVerdicts::follow_quietly(const platform::Identity& file) {
  platform::MutexLock lock(mutex_);
  if (quiet_.size() >= kKept) quiet_.erase(quiet_.begin());
  quiet_.insert(key_of(file));
}

void OwedVerdicts::forget_quietly(const platform::Identity& file) {
  platform::MutexLock lock(mutex_);
  quiet_.erase(key_of(file));
}

std::unordered_set<std::uint64_t> OwedVerdicts::followed_ids() const {
  platform::MutexLock lock(mutex_);
  std::unordered_set<std::uint64_t> ids;
  for (const auto& [key, owed] : owed_) ids.insert(key.second);
  for (const auto& key : quiet_) ids.insert(key.second);
  return ids;
}

}  // namespace tovrel
