#include "core/one_guard.hpp"

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <thread>

#include "core/logger.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/host.hpp"

namespace tovrel {

namespace {

template <typename Number>
std::optional<Number> number_in(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Windows cannot test the lock without taking it for a moment: a status
// asked just then is waited out.
constexpr int kTries = 3;
constexpr auto kBetweenTries = std::chrono::milliseconds(100);

std::string running_since(const GuardNote& note, std::int64_t now) {
  return "process " + std::to_string(note.process) + ", since " +
         local_time_text(note.since, true).value_or(std::to_string(note.since)) + " (" +
         age_text(note.since, now) + ")";
}

}  // namespace

std::string guard_note_text(const GuardNote& note) {
  // The folder last, whole: any name fits.
  return std::to_string(note.process) + "\n" + std::to_string(note.since) + "\n" + note.folder;
}

std::optional<GuardNote> read_guard_note(std::string_view text) {
  const std::size_t first = text.find('\n');
  const std::size_t second = first == std::string_view::npos ? first : text.find('\n', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto process = number_in<std::uint64_t>(text.substr(0, first));
  const auto since = number_in<std::int64_t>(text.substr(first + 1, second - first - 1));
  if (!process || !since || *since < 0 || second + 1 == text.size()) return std::nullopt;
  return GuardNote{*process, *since, std::string(text.substr(second + 1))};
}

Claim claim_the_run(const Paths& paths, const Clock& clock) {
  Claim claim;
  const auto path = paths.guard_lock();
  if (!path) return claim;
  const std::int64_t now = seconds_of(clock.now());
  const std::string about = guard_note_text({platform::process_id(), now, paths.downloads});
  std::error_code made;
  std::filesystem::create_directories(utf8_path(*path).parent_path(), made);
  std::string held_by;
  for (int tried = 1;; ++tried) {
    auto taken = platform::GuardLock::take(*path, about, held_by);
    if (taken) {
      claim.lock = std::move(*taken);
      return claim;
    }
    if (taken.error() != EAGAIN) {
      claim.warning = "Tovrel cannot tell whether another Tovrel runs: " +
                      error_description(taken.error(), *path) +
                      (taken.error() == EINVAL ? " (it is not a regular file)" : "") +
                      ". It runs all the same.";
      return claim;
    }
    if (tried == kTries) break;
    std::this_thread::sleep_for(kBetweenTries);
  }
  const auto note = read_guard_note(held_by);
  claim.refused = "Tovrel is running already: " +
                  (note ? running_since(*note, now) + ", watching " + shown(note->folder)
                        : std::string("it is starting")) +
                  ". One runs at a time; 'tovrel status' tells of it.";
  return claim;
}

int guard_status(const Paths& paths, const Clock& clock, std::size_t held,
                 std::vector<std::string>& lines, std::vector<std::string>& complaints) {
  const auto path = paths.guard_lock();
  if (!path) {
    complaints.push_back(
        "there is no state folder (no home folder is known), so whether "
        "Tovrel runs cannot be told");
    return 1;
  }
  std::optional<std::string> held_by;
  for (int tried = 1;; ++tried) {
    const auto holder = platform::GuardLock::holder(*path);
    if (!holder) {
      complaints.push_back(
          "whether Tovrel runs cannot be told: " + error_description(holder.error(), *path) +
          (holder.error() == EINVAL ? " (it is not a regular file)" : ""));
      return 1;
    }
    held_by = *holder;
    // Just taken, its words not written yet: a moment later they are.
    if (!held_by || read_guard_note(*held_by) || tried == kTries) break;
    std::this_thread::sleep_for(kBetweenTries);
  }
  const std::int64_t now = seconds_of(clock.now());
  const std::string holds = "It holds " + std::to_string(held) + (held == 1 ? " file" : " files") +
                            " in " + shown(paths.quarantine) + ".";
  if (!held_by) {
    lines.push_back("Tovrel is not running.");
    lines.push_back(holds);
    return 3;
  }
  const auto note = read_guard_note(*held_by);
  lines.push_back(note ? "Tovrel is running: " + running_since(*note, now) + ", watching " +
                             shown(note->folder) + "."
                       : "Tovrel is running.");
  lines.push_back(holds);
  return 0;
}

}  // namespace tovrel
