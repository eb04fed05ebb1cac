/*
 * Keeps one open folder for each quarantine path, with the inodes of the files held in it, so that
 * a held file is still recognised after its folder has been moved elsewhere. find() reuses the
 * open folder while it stands at its path; otherwise it moves a displaced one from folders_ to
 * former_ and opens the path anew. note_held() adds a new file's inode to the entry of its folder,
 * and holds() consults both containers. One mutex guards them.
 */
#include "core/held_folders.hpp"

#include <algorithm>
#include <filesystem>

#include "platform/held_file.hpp"
#include "platform/listing.hpp"

namespace tovrel {

platform::Status HeldFolders::make(const std::string& dir) {
  namespace fs = std::filesystem;
  // exists() leaves the error clear when the path is merely missing, so creation is tried only
  // then; any other failure is returned as it is.
  std::error_code failed;
  // A folder that someone else creates meanwhile is as good as ours.
  if (!fs::exists(dir, failed) && !failed) fs::create_directories(dir, failed);
  return platform::status_of(failed.value());
}

HeldFolders::Known HeldFolders::known_now(std::shared_ptr<const platform::Folder> folder) {
  Known known{std::move(folder), {}};
  std::vector<platform::DirEntry> entries;
  if (platform::list_directory(platform::Place{known.folder, {}}, entries)) {
    for (const auto& entry : entries) {
      if (!entry.is_dir) known.held.push_back(entry.inode);
    }
  }
  return known;
}

platform::Result<std::shared_ptr<const platform::Folder>> HeldFolders::find(
    const std::string& dir) {
  platform::MutexLock lock(mutex_);
  auto& known = folders_[dir];
  auto& held = known.folder;
  if (held && !held->removed() && held->still_at_its_path()) return held;
  // Moved elsewhere, perhaps into Downloads: what it held then stays known
  // as held files; what comes into it afterwards does not.
  if (held && !held->removed()) {
    // Sorted before it joins former_, because holds() looks there with a binary search.
    std::sort(known.held.begin(), known.held.end());
    former_.push_back(std::move(known));
  }
  // Emptied before the open: if that fails, the path keeps a null folder, which holds() skips, and
  // the next find() tries again.
  known = {};
  auto found = platform::Folder::open(dir);
  if (found) {
    known = known_now(*found);
    // What is held there is the user's alone, whoever else uses the machine.
    (void)platform::keep_private(*known.folder);
  }
  return found;
}

void HeldFolders::note_held(const std::shared_ptr<const platform::Folder>& into,
                            const std::string& held_as) {
  const auto identity = platform::identity_beneath(platform::Place{into, held_as});
  if (!identity) return;
  platform::MutexLock lock(mutex_);
  for (auto& [dir, known] : folders_) {
    if (known.folder == into) known.held.push_back(identity->id);
  }
  // A copy can end after its folder was moved to former_, so the inode goes in at its sorted
  // place: 7 into {3, 9} gives {3, 7, 9}.
  for (auto& known : former_) {
    if (known.folder != into) continue;
    const auto at = std::lower_bound(known.held.begin(), known.held.end(), identity->id);
    known.held.insert(at, identity->id);
  }
}

bool HeldFolders::holds(const platform::Place& file) {
  platform::MutexLock lock(mutex_);
  for (const auto& [dir, known] : folders_) {
    if (known.folder && platform::changed_in(file, *known.folder)) return true;
  }
  for (const auto& known : former_) {
    if (!platform::changed_in(file, *known.folder)) continue;
    const auto identity = platform::identity_beneath(file);
    if (identity && std::binary_search(known.held.begin(), known.held.end(), identity->id)) {
      return true;
    }
  }
  return false;
}

}  // namespace tovrel
