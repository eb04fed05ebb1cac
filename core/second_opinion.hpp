#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/console.hpp"
#include "platform/beneath.hpp"
#include "platform/malware_scanner.hpp"
#include "platform/thread_safety.hpp"

namespace tovrel {

class Alerts;

// What the system's malware scanner said of one file, as it is told and
// kept.
struct Opinion {
  enum class Kind { clean, found, too_big, failed } kind = Kind::clean;
  std::string finding;      // found: what it found; failed: why it could not scan
  std::string scanner;      // its name and version: "ClamAV 1.4.6/27000"
  std::uint64_t size = 0;   // too_big: the file's size,
  std::uint64_t limit = 0;  // and the scanner's limit
  bool operator==(const Opinion&) const = default;
};

// The console line for a held file, after its alert: "ClamAV found
// 'Win.Trojan.Agent' in 'setup.sh'.", or that it found nothing it knows, or
// why it did not scan it. `name` is shown as the console shows names.
std::string opinion_line(const std::string& name, const Opinion& opinion);
// What it said, in a few words for `tovrel list` and `show`: "ClamAV found
// 'Win.Trojan.Agent'", "ClamAV found nothing it knows", ...
std::string opinion_words(const Opinion& opinion);
// The desktop notification for a finding, in a file `held` or not.
std::string finding_message(const std::string& name, const Opinion& opinion, bool held);

// An opinion as the record keeps it, in one field ("clean", "found:NAME",
// "too-big:SIZE:LIMIT", "failed:WHY"), and back; nullopt for a field that
// is none of these.
std::string opinion_field(const Opinion& opinion);
std::optional<Opinion> opinion_of_field(const std::string& field, const std::string& scanner);

// The system's scanner, asked of each new file off the path that holds:
// held files on the record's thread once they are whole, other files on a
// thread of its own once their contents are judged. A scanner that cannot
// be reached is said once, on the console, and once more when it answers
// again; meanwhile a file is asked about at most every few seconds, so a
// scanner that hangs costs one wait, not one per file.
class SecondOpinion {
 public:
  // How long a scanner that made a question wait and then could not be
  // reached is left alone (one that refuses at once is asked with the next
  // file). It doubles each time it is still out of reach, up to
  // kLongestRetry.
  static constexpr std::chrono::milliseconds kRetry{5000};
  static constexpr std::chrono::milliseconds kLongestRetry{120000};
  // A question that fails after this long made its caller wait.
  static constexpr std::chrono::milliseconds kSlowFailure{1000};

  // `scanner`: nullptr where the system has none; nothing is ever asked or
  // said then.
  // `alerts`: where a finding is told on the desktop (nullptr: the console
  // alone).
  // `retry`: how long a slow scanner out of reach is first left alone.
  SecondOpinion(std::unique_ptr<platform::MalwareScanner> scanner, Console& console,
                Alerts* alerts = nullptr, std::chrono::milliseconds retry = kRetry);
  ~SecondOpinion();
  SecondOpinion(const SecondOpinion&) = delete;
  SecondOpinion& operator=(const SecondOpinion&) = delete;

  // Whether the system has a scanner at all. Any thread.
  bool present() const { return scanner_ != nullptr; }
  // What the scanner says of the file at `place`, asked now on this thread;
  // nullopt when there is no scanner, it cannot be reached, or the file is
  // gone. A stop ends the wait for it. Called by the record's threads, for
  // held files, and by the scanner's own thread.
  std::optional<Opinion> ask(const platform::Place& place) TOVREL_EXCLUDES(mutex_);
  // The same, asked on the scanner's own thread; `then` is called there.
  // Called by the judging lane's thread.
  void ask_later(platform::Place place, std::function<void(std::optional<Opinion>)> then)
      TOVREL_EXCLUDES(mutex_);
  // Tells what it said of a file named `name`: its console line, and a
  // desktop notification for a finding, which says whether it is `held`.
  // Called from whichever thread has the verdict.
  void tell(const std::string& name, const Opinion& opinion, bool held = true);
  // Ends the question in hand soon and forgets those not asked yet. Called
  // by the guard's main thread as it stops.
  void stop() TOVREL_EXCLUDES(mutex_);

 private:
  // The body of the scanner's own thread.
  void run() TOVREL_EXCLUDES(mutex_);
  std::string version_now() TOVREL_EXCLUDES(mutex_);

  const std::unique_ptr<platform::MalwareScanner> scanner_;
  Console& console_;
  Alerts* const alerts_;
  const std::chrono::milliseconds retry_;
  platform::Mutex mutex_;
  // Whether the last question found the scanner out of reach, how long it
  // is left alone then, and until when.
  bool unreachable_ TOVREL_GUARDED_BY(mutex_) = false;
  std::chrono::milliseconds wait_ TOVREL_GUARDED_BY(mutex_) = std::chrono::milliseconds(0);
  std::chrono::steady_clock::time_point next_try_ TOVREL_GUARDED_BY(mutex_);
  // Its version as last asked, and when: kept for a while.
  std::string version_ TOVREL_GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point version_taken_ TOVREL_GUARDED_BY(mutex_);
  // Set by stop(), read without the mutex by a scan under way.
  std::atomic<bool> stopping_{false};
  // Notified when a question comes, and when the scanner stops.
  std::condition_variable more_;
  struct Question {
    platform::Place place;
    std::function<void(std::optional<Opinion>)> then;
  };
  // The questions for the scanner's own thread, the first first.
  std::deque<Question> questions_ TOVREL_GUARDED_BY(mutex_);
  // The scanner's own thread, started by the first ask_later().
  std::thread thread_ TOVREL_GUARDED_BY(mutex_);
};

}  // namespace tovrel
