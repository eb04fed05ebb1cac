#include "core/held_folders.hpp"

#include <filesystem>

#include "platform/held_file.hpp"

namespace tovrel {

platform::Status HeldFolders::make(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code failed;
  // A folder that someone else creates meanwhile is as good as ours.
  if (!fs::exists(dir, failed) && !failed) fs::create_directories(dir, failed);
  return platform::status_of(failed.value());
}

platform::Result<std::shared_ptr<const platform::Folder>> HeldFolders::find(
    const std::string& dir) {
  platform::MutexLock lock(mutex_);
  auto& held = folders_[dir];
  if (held && !held->removed() && held->still_at_its_path()) return held;
  // Moved elsewhere, perhaps into Downloads: what it held then stays known
  // as held files; what comes into it afterwards does not.
  if (held && !held->removed()) {
    const std::int64_t left = held->changed();
    former_.push_back({std::move(held), left});
  }
  held.reset();
  auto found = platform::Folder::open(dir);
  if (found) {
    held = *found;
    // What is held there is the user's alone, whoever else uses the machine.
    (void)platform::keep_private(*held);
  }
  return found;
}

bool HeldFolders::holds(const platform::Place& file) {
  platform::MutexLock lock(mutex_);
  for (const auto& [dir, held] : folders_) {
    if (held && platform::changed_in(file, *held)) return true;
  }
  for (const auto& [folder, left] : former_) {
    const auto changed = platform::changed_in(file, *folder);
    if (changed && *changed < left) return true;
  }
  return false;
}

}  // namespace tovrel
