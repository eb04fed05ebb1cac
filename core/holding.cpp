#include "core/holding.hpp"

#include <cerrno>

#include "core/logger.hpp"
#include "core/names.hpp"
#include "core/verdict_texts.hpp"
#include "platform/held_file.hpp"

namespace tovrel {

namespace {

constexpr int kMaxHeldNames = 10000;

// How a move into the quarantine folder ended, as the file is told.
Hold outcome(const platform::MoveResult& result, const std::string& filepath,
             const std::string& quarantined_path, const std::string& quarantine_dir) {
  if (platform::moved(result)) return Hold{quarantined_path, {}, nullptr, {}, {}};
  if (result) {  // taken, every name of it
    return Hold::failed(failure_line(EEXIST, error_description(EEXIST, filepath, quarantine_dir) +
                                                 " (no free name left for it)"));
  }
  std::string description = error_description(result.error(), filepath, quarantined_path);
  if (!result.detail().empty()) description += " (" + result.detail() + ")";
  return Hold::failed(failure_line(result.error(), description));
}

bool out_of_descriptors(const platform::MoveResult& result) {
  return !result && (result.error() == EMFILE || result.error() == ENFILE);
}

}  // namespace

Holding::Holding(const HostRules& rules, Mover& mover, std::string quarantine_dir)
    : rules_(rules), mover_(mover), quarantine_dir_(std::move(quarantine_dir)) {}

void Holding::hold_into(const std::string& filepath, const platform::Place& from,
                        std::function<void(const Hold&)> then) {
  hold_into(filepath, from, folders_.find(quarantine_dir_), std::move(then));
}

void Holding::hold_into(const std::string& filepath, const platform::Place& from,
                        platform::Result<std::shared_ptr<const platform::Folder>> found,
                        std::function<void(const Hold&)> then) {
  const std::string name = rules_.base_name(filepath);
  // Not there (yet, or any more): made, with its parents, and found again.
  if (!found && (found.error() == ENOENT || found.error() == ENOTDIR)) {
    if (const auto made = folders_.make(quarantine_dir_); !made) {
      return then(
          Hold::failed(setup_failure_line(error_description(made.error(), quarantine_dir_))));
    }
    found = folders_.find(quarantine_dir_);
  }
  if (!found) {
    // Made, but not a folder one can hold in: as any move into it would
    // have said.
    return then(Hold::failed(failure_line(
        found.error(), error_description(found.error(), filepath, quarantine_dir_ + "/" + name))));
  }
  const std::shared_ptr<const platform::Folder> into = *found;
  // Told where it is held, and in which folder, for the record. Held, it
  // cannot be run from there; the record keeps its mode, for a release.
  auto held = [this, into, then](Hold hold, const std::string& held_as) {
    if (hold.path) {
      hold.folder = into;
      hold.held_as = held_as;
      if (const auto mode = platform::keep_from_running(*into, held_as)) hold.mode = *mode;
      folders_.note_held(into, held_as);
    }
    then(hold);
  };
  auto names = [name](int n) { return n < kMaxHeldNames ? held_name(name, n) : std::string(); };
  for (int n = 0;; ++n) {
    const std::string held_as = names(n);
    if (held_as.empty()) break;
    const auto result = mover_.move(from, *into, held_as);
    if (result && *result == platform::Moved::taken) continue;
    const auto from_here = [names, n](int later) { return names(n + later); };
    const auto moved = [filepath, dir = quarantine_dir_, held](const platform::MoveResult& done,
                                                               const std::string& as) {
      held(outcome(done, filepath, dir + "/" + as, dir), as);
    };
    if (result && *result == platform::Moved::elsewhere) {
      return mover_.copy(from, into, from_here, moved);
    }
    // No descriptor to move it with now: later, never not at all.
    if (out_of_descriptors(result)) return mover_.retry(from, into, from_here, moved);
    return moved(result, held_as);
  }
  then(outcome(platform::Moved::taken, filepath, {}, quarantine_dir_));
}

}  // namespace tovrel
