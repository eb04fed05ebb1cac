/*
 * Turns the user's home and state folders into one `Paths`, whose methods then build the names
 * inside the state folder anew at each call.
 */
#include "core/config.hpp"

#include "platform/host.hpp"
#include "platform/listing.hpp"
#include "platform/trash.hpp"

namespace tovrel {

namespace {

std::string resolved_quarantine;

std::optional<std::string> in_state_folder(const std::optional<std::string>& state,
                                           const char* name) {
  // Without this, a missing state folder would give "/holds", at the root of the file system.
  if (!state) return std::nullopt;
  return *state + "/" + name;
}

std::string download_folder(const std::optional<std::string>& home) {
  const std::string downloads = platform::expand_with_home("~/Downloads", home);
  if (platform::folder_inode(downloads)) return downloads;
  // Asked only when ~/Downloads is not found, and taken only if its folder exists.
  const auto desktop = platform::desktop_download_folder();
  if (desktop && platform::folder_inode(*desktop)) return *desktop;
  return downloads;
}

}  // namespace

// A read-only view of the string above, so it shows what resolve_paths() assigns later.
const std::string& QUARANTINE_DIR = resolved_quarantine;

std::optional<std::string> Paths::record() const { return in_state_folder(state, "holds"); }
std::optional<std::string> Paths::tickets() const { return in_state_folder(state, "releases"); }
std::optional<std::string> Paths::guard_lock() const {
  return in_state_folder(state, "guard.lock");
}

std::optional<std::string> Paths::scanner_note() const { return in_state_folder(state, "scanner"); }

Paths resolve_paths() {
  const auto home = platform::home_directory();
  // Set before `Paths` is built, which copies it through QUARANTINE_DIR: `quarantine` would
  // otherwise be empty.
  resolved_quarantine = platform::expand_with_home("~/.tovrelquarantine", home);
  return Paths{QUARANTINE_DIR, download_folder(home), home, platform::state_folder(),
               platform::home_trash()};
}

}  // namespace tovrel
