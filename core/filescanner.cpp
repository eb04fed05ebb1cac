#include "core/filescanner.hpp"

#include <cerrno>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/config.hpp"
#include "core/logger.hpp"
#include "core/notifier.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "platform/beneath.hpp"
#include "platform/host.hpp"
#include "platform/move.hpp"

namespace tovrel {

namespace {

std::vector<std::string_view> suspicious_extensions_for(const std::string& current_os) {
  if (current_os == "Windows") return {".exe", ".dll"};
  if (current_os == "Darwin") return {".dmg", ".pkg", ".sh"};
  if (current_os == "Linux") return {".sh", ".bin", ".run"};
  return {".sh", ".bin"};
}

// A move that failed for want of access or of the file itself is the file's
// failure; anything else is a fault of the quarantine setup.
std::string failure_line(int error, const std::string& description) {
  if (error == ENOENT || error == EACCES || error == EPERM) {
    return "Failed To Quarantined File " + description;
  }
  return "Unexpected Error During Quarantine Setup: " + description;
}

std::string detected_line(const std::string& filepath) {
  return "Dectected New file: " + shown(filepath);
}

constexpr int kMaxHeldNames = 10000;

}  // namespace

std::string base_name(const std::string& path, bool windows) {
  std::size_t cut = path.find_last_of(windows ? "/\\" : "/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string extension_of(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  if (name.find_first_not_of('.') >= dot) return {};
  return name.substr(dot);
}

std::string lower_case(std::string_view text) {
  // Of all letters beyond ASCII only the Kelvin sign (U+212A) lower-cases to
  // an ASCII letter, "k"; no other can turn a name into one of our types.
  static constexpr std::string_view kelvin = "\xE2\x84\xAA";
  std::string lower;
  lower.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    char c = text[at];
    if (text.substr(at, kelvin.size()) == kelvin) {
      c = 'k';
      at += kelvin.size() - 1;
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    lower.push_back(c);
  }
  return lower;
}

namespace {
bool suspicious_on(const std::string& current_os, const std::string& path) {
  const std::string ext = lower_case(extension_of(base_name(path, current_os == "Windows")));
  if (ext.empty()) return false;
  for (std::string_view suspicious : suspicious_extensions_for(current_os)) {
    if (ext == suspicious) return true;
  }
  return false;
}
}  // namespace

bool suspiciousfile(const std::string& path) {
  return suspicious_on(platform::system_name(), path);
}

std::string held_name(const std::string& name, int n, std::size_t name_max) {
  if (n == 0) return name;
  const std::string ext = extension_of(name);
  const std::string suffix = " (" + std::to_string(n) + ")" + ext;
  std::string stem = name.substr(0, name.size() - ext.size());
  if (stem.size() + suffix.size() > name_max) {
    std::size_t keep = name_max > suffix.size() ? name_max - suffix.size() : 0;
    // Cut before a whole character, never inside one.
    while (keep > 0 && keep < stem.size() &&
           (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) {
      --keep;
    }
    stem.resize(std::min(keep, stem.size()));
  }
  return stem + suffix;
}

namespace {

platform::CopyLane& lane() {
  static platform::CopyLane the_lane;
  return the_lane;
}

Hold outcome(const platform::MoveResult& result, const std::string& filepath,
             const std::string& quarantined_path, const std::string& quarantine_dir) {
  using Status = platform::MoveResult::Status;
  if (result.status == Status::moved) return Hold{quarantined_path, {}, nullptr, {}};
  if (result.status == Status::taken) {
    return Hold{std::nullopt,
                failure_line(EEXIST, error_description(EEXIST, filepath, quarantine_dir) +
                                         " (no free name left for it)"),
                nullptr,
                {}};
  }
  std::string description = error_description(result.error, filepath, quarantined_path);
  if (!result.detail.empty()) description += " (" + result.detail + ")";
  return Hold{std::nullopt, failure_line(result.error, description), nullptr, {}};
}

// The quarantine folders, each held from the first time it was found: a
// link in its path is followed once, and a folder removed or moved away
// meanwhile is found, or made, again at its path: what `tovrel list` and
// `release` read is where files are held.
class HeldFolders {
 public:
  std::shared_ptr<const platform::Folder> find(const std::string& dir, bool create, int& error,
                                               bool& made) {
    std::lock_guard lock(mutex_);
    auto& held = folders_[dir];
    made = false;
    if (held && !held->removed() && held->still_at_its_path()) return held;
    // Moved elsewhere, perhaps into Downloads: what it held then stays
    // known as held files; what comes into it afterwards does not.
    if (held && !held->removed()) {
      const std::int64_t left = held->changed();
      former_.push_back({std::move(held), left});
    }
    held.reset();
    if (create) {
      namespace fs = std::filesystem;
      std::error_code failed;
      // A folder that someone else creates meanwhile is as good as ours.
      if (!fs::exists(dir, failed) && !failed) fs::create_directories(dir, failed);
      if (failed) {
        error = failed.value();
        made = true;
        return nullptr;
      }
    }
    held = platform::Folder::open(dir, error);
    return held;
  }

  // Whether the entry at `file` lies in a folder that holds the files held,
  // or was there already when such a folder was moved away.
  bool holds(const platform::Place& file) {
    std::lock_guard lock(mutex_);
    for (const auto& [dir, held] : folders_) {
      if (held && platform::changed_in(file, *held)) return true;
    }
    for (const auto& [folder, left] : former_) {
      const auto changed = platform::changed_in(file, *folder);
      if (changed && *changed < left) return true;
    }
    return false;
  }

 private:
  struct Former {
    std::shared_ptr<const platform::Folder> folder;
    std::int64_t left;  // when it was moved: what changed since is not ours
  };

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const platform::Folder>> folders_;
  std::vector<Former> former_;
};

HeldFolders& held_folders() {
  static HeldFolders folders;
  return folders;
}

}  // namespace

void find_quarantine() {
  int error = 0;
  quarantine_folder(false, error);
}

bool held_already(const platform::Place& file) {
  int error = 0;
  quarantine_folder(false, error);  // found again, if it was moved
  return held_folders().holds(file);
}

std::shared_ptr<const platform::Folder> quarantine_folder(bool create, int& error) {
  bool made = false;
  return held_folders().find(QUARANTINE_DIR, create, error, made);
}

void hold_into(const std::string& filepath, const platform::Place& from,
               const std::string& quarantine_dir, std::function<void(const Hold&)> then) {
  using Status = platform::MoveResult::Status;
  int error = 0;
  bool making = false;
  const auto into = held_folders().find(quarantine_dir, true, error, making);
  const std::string name = base_name(filepath, platform::system_name() == "Windows");
  if (!into) {
    // Made but not found, or not made: the folder's fault. Found but not a
    // folder one can hold in: as any move into it would have said.
    return then(Hold{std::nullopt,
                     making ? "Unexpected Error During Quarantine Setup: " +
                                  error_description(error, quarantine_dir)
                            : failure_line(error, error_description(error, filepath,
                                                                    quarantine_dir + "/" + name)),
                     nullptr,
                     {}});
  }
  // Told where it is held, and in which folder, for the record.
  auto held = [into, then](Hold hold, const std::string& held_as) {
    if (hold.path) {
      hold.folder = into;
      hold.held_as = held_as;
    }
    then(hold);
  };
  auto names = [name](int n) { return n < kMaxHeldNames ? held_name(name, n) : std::string(); };
  for (int n = 0;; ++n) {
    const std::string held_as = names(n);
    if (held_as.empty()) break;
    const auto result = platform::move_no_replace(from, *into, held_as);
    if (result.status == Status::taken) continue;
    const auto from_here = [names, n](int later) { return names(n + later); };
    const auto moved = [filepath, quarantine_dir, held](const platform::MoveResult& done,
                                                        const std::string& as) {
      held(outcome(done, filepath, quarantine_dir + "/" + as, quarantine_dir), as);
    };
    if (result.status == Status::elsewhere) return lane().add(from, into, from_here, moved);
    // No descriptor to move it with now: later, never not at all.
    if (result.status == Status::failed && (result.error == EMFILE || result.error == ENFILE)) {
      return lane().retry(from, into, from_here, moved);
    }
    return held(outcome(result, filepath, quarantine_dir + "/" + held_as, quarantine_dir), held_as);
  }
  then(outcome({Status::taken, 0, {}}, filepath, {}, quarantine_dir));
}

std::optional<std::string> quarantine_into(const std::string& filepath,
                                           const std::string& quarantine_dir) {
  int error = 0;
  const platform::Place from = platform::place_of(filepath, error);
  if (!from.root) {
    console_line(failure_line(error, error_description(error, filepath, quarantine_dir)));
    return std::nullopt;
  }
  // The promise is kept by the callback alone: a lane that stops drops it,
  // and the wait ends.
  auto told = std::make_shared<std::promise<Hold>>();
  auto outcome = told->get_future();
  hold_into(filepath, from, quarantine_dir, [told](const Hold& hold) { told->set_value(hold); });
  Hold hold;
  try {
    hold = outcome.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
  if (!hold.failure.empty()) console_line(hold.failure);
  return hold.path;
}

std::optional<std::string> quarantine(const std::string& filepath) {
  return quarantine_into(filepath, QUARANTINE_DIR);
}

void end_holds() { lane().stop(); }

std::string held_message(const std::string& name) {
  return "📬Tovrel has held '" + shown(name) +
         "' for secondary review.\nIt has been moved to secure location.\n"
         "Please individually verify before proceeding";
}

std::string not_held_message(const std::string& name) {
  return "⚠️Tovrel could not hold '" + shown(name) +
         "' for secondary review.\nIt could not be moved to the secure location.\n"
         "Please do not open it before verifying it";
}

std::string verified_message(const std::string& name) {
  // Appended, not summed: GCC 12 at -O3 warns of an overlap in the sum.
  std::string message = "'";
  message += shown(name);
  message += "' has been verified.\nThis file may be used as intended.";
  return message;
}

void filescan(const std::string& filepath, const platform::Place& file) {
  const std::string current_os = platform::system_name();
  const std::string name = base_name(filepath, current_os == "Windows");
  if (!suspicious_on(current_os, filepath)) {
    ConsoleGroup group;
    console_line(detected_line(filepath));
    ualerts(verified_message(name), AlertKind::verified);
    return;
  }
  auto tell = [filepath, name](const Hold& hold) {
    {
      ConsoleGroup group;
      console_line(detected_line(filepath));
      if (!hold.failure.empty()) console_line(hold.failure);
      if (hold.path) {
        ualerts(held_message(name), AlertKind::held);
      } else {
        ualerts(not_held_message(name), AlertKind::not_held);
      }
    }
    if (hold.path) record_hold(filepath, hold.folder, hold.held_as);
  };
  // The quarantine folder inside the watched tree by a way the start could
  // not see (moved in, mounted there): what lies in it is held already, and
  // no download. (Only a name that would be held is looked at so: every
  // file it holds has one.)
  if (file.root && held_already(file)) return;
  // Released by the user a moment ago: this very file goes through, once.
  if (file.root && let_through(file, name)) {
    ConsoleGroup group;
    console_line(detected_line(filepath));
    ualerts(verified_message(name), AlertKind::verified);
    return;
  }
  if (!file.root) {
    // Where it was is out of reach now: as good as gone.
    return tell(
        Hold{std::nullopt,
             failure_line(ENOENT, error_description(ENOENT, filepath, QUARANTINE_DIR + "/" + name)),
             nullptr,
             {}});
  }
  hold_into(filepath, file, QUARANTINE_DIR, tell);
}

void filescan(const std::string& filepath) {
  int error = 0;
  platform::Place file = platform::place_of(filepath, error);
  filescan(filepath, file);
}

}  // namespace tovrel
