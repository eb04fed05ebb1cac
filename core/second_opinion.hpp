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
  // found: what it found; failed: why it could not scan; too_big: the
  // limit it stopped at, as the scanner names it ("MaxFiles"), where that
  // was not the file's own size
  std::string finding;
  std::string scanner;      // its name and version: "ClamAV 1.4.6/27000"
  std::uint64_t size = 0;   // too_big, of its own size: the file's size,
  std::uint64_t limit = 0;  // and the scanner's limit
  // How a finding came to be told (the record keeps the finding alone):
  // asked of the file as it came; asked once the scanner answered again,
  // of a file verified while it was away; or known already, from an
  // earlier file of the same contents, named `known_as` and held at
  // `known_at` (as the record writes times).
  enum class Source { asked, once_back, known } source = Source::asked;
  std::string known_as{};
  std::string known_at{};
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

// The lines that say the scanner's state: which one is in use, or that
// there is none (at start); that it cannot be reached, and why; that it
// answers again, and how many files verified meanwhile are scanned now.
std::string scanner_in_use_line(const std::string& version);
std::string no_scanner_line();
std::string scanner_away_line(const std::string& name, const std::string& why);
std::string scanner_back_line(const std::string& name, std::size_t verified_meanwhile);
// The desktop's notices of the same.
std::string scanner_away_message(const std::string& name, const std::string& why);
std::string scanner_back_message(const std::string& name, std::size_t verified_meanwhile);

// The scanner's state as the guard leaves it for `tovrel status`.
struct ScannerState {
  enum class Reach { none, answers, away } reach = Reach::none;
  std::string scanner;  // its name and version when it answers; its name when it is away
  std::string why;      // away: why it cannot be reached
  bool operator==(const ScannerState&) const = default;
};
// What `tovrel status` says of it: that it answers, that there is none, or
// since when (`since`, as status shows a time) it does not answer, and why.
std::string scanner_status_line(const ScannerState& state, const std::string& since);
// That what the guard said of it cannot be read, and why.
std::string scanner_unknown_line(const std::string& why);

// An opinion as the record keeps it, in one field ("clean", "found:NAME",
// "too-big:SIZE:LIMIT", "over-limit:NAME", "failed:WHY"), and back; nullopt for a field that
// is none of these.
std::string opinion_field(const Opinion& opinion);
std::optional<Opinion> opinion_of_field(const std::string& field, const std::string& scanner);

// The system's scanner, asked of each new file off the path that holds:
// held files on the record's thread once they are whole, other files on a
// thread of its own once their contents are judged. Which scanner is in use
// is said at start. A scanner that cannot be reached is said once, on the
// console and the desktop, and once more when it answers again; meanwhile a
// file is asked about at most every few seconds, so a scanner that hangs
// costs one wait, not one per file, and its own thread asks whether it is
// back every few seconds, so that its return is told, and the files
// verified while it was away are scanned then.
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
  // How often a scanner out of reach is asked whether it is back, at least.
  static constexpr std::chrono::milliseconds kProbeEvery{5000};
  // How many files verified while it was away are kept to be scanned once
  // it is back; past that, the oldest is let go.
  static constexpr std::size_t kWhenBackKept = 10000;

  // `scanner`: nullptr where the system has none; nothing is ever asked
  // then, and that there is none is said at start.
  // `alerts`: where a finding and the scanner's state are told on the
  // desktop (nullptr: the console alone).
  // `retry`: how long a slow scanner out of reach is first left alone;
  // `probe_every`: how often one out of reach is asked whether it is back.
  SecondOpinion(std::unique_ptr<platform::MalwareScanner> scanner, Console& console,
                Alerts* alerts = nullptr, std::chrono::milliseconds retry = kRetry,
                std::chrono::milliseconds probe_every = kProbeEvery);
  ~SecondOpinion();
  SecondOpinion(const SecondOpinion&) = delete;
  SecondOpinion& operator=(const SecondOpinion&) = delete;

  // Where each change of the scanner's state is left, for `tovrel status`
  // (the guard writes it in its state folder). Called by the main thread
  // before begin(); the function is called by whichever thread finds the
  // state changed, one at a time, in the order of the changes.
  void on_state(std::function<void(const ScannerState&)> state) { state_ = std::move(state); }
  // Asks the scanner whether it answers, and says which one is in use, that
  // there is none, or that it cannot be reached. Called by the main thread
  // at start, before any file is asked about.
  void begin() TOVREL_EXCLUDES(tell_mutex_, mutex_);

  // Whether the system has a scanner at all. Any thread.
  bool present() const { return scanner_ != nullptr; }
  // Whether it is out of reach now. Any thread.
  bool away() const TOVREL_EXCLUDES(mutex_);
  // What the scanner says of the file at `place`, asked now on this thread;
  // nullopt when there is no scanner, it cannot be reached, or the file is
  // gone. A stop ends the wait for it. Called by the record's threads, for
  // held files, and by the scanner's own thread.
  std::optional<Opinion> ask(const platform::Place& place) TOVREL_EXCLUDES(tell_mutex_, mutex_);
  // The same, asked on the scanner's own thread; `then` is called there.
  // Called by the judging lane's thread.
  void ask_later(platform::Place place, std::function<void(std::optional<Opinion>)> then)
      TOVREL_EXCLUDES(mutex_);
  // The same, asked once the scanner answers again (at once if it answers
  // now): for a file verified while it was away. Called by the scanner's
  // thread.
  void ask_when_back(platform::Place place, std::function<void(std::optional<Opinion>)> then)
      TOVREL_EXCLUDES(mutex_);
  // Tells what it said of a file named `name`: its console line, and a
  // desktop notification for a finding, which says whether it is `held`.
  // Called from whichever thread has the verdict.
  void tell(const std::string& name, const Opinion& opinion, bool held = true);
  // Ends the question in hand soon and forgets those not asked yet. Called
  // by the guard's main thread as it stops.
  void stop() TOVREL_EXCLUDES(mutex_);

 private:
  struct Question {
    platform::Place place;
    std::function<void(std::optional<Opinion>)> then;
  };

  // The body of the scanner's own thread.
  void run() TOVREL_EXCLUDES(tell_mutex_, mutex_);
  // Asks a scanner out of reach whether it is back. On the scanner's thread.
  void probe() TOVREL_EXCLUDES(tell_mutex_, mutex_);
  std::string version_now() TOVREL_EXCLUDES(mutex_);
  // The scanner could not be reached: `slow`, after a wait. Said when it
  // was not known to be away; the thread is started that asks whether it
  // is back.
  void out_of_reach(const std::string& why, bool slow) TOVREL_REQUIRES(tell_mutex_)
      TOVREL_EXCLUDES(mutex_);
  // It answered (`version`, when known): said when it was away, and the
  // files verified meanwhile are asked about now.
  void answered(const std::string& version) TOVREL_REQUIRES(tell_mutex_) TOVREL_EXCLUDES(mutex_);
  void tell_state(const ScannerState& state) TOVREL_REQUIRES(tell_mutex_);
  void start_thread() TOVREL_REQUIRES(mutex_);

  const std::unique_ptr<platform::MalwareScanner> scanner_;
  Console& console_;
  Alerts* const alerts_;
  const std::chrono::milliseconds retry_;
  const std::chrono::milliseconds probe_every_;
  std::function<void(const ScannerState&)> state_;
  // Held while the scanner's state changes and is told, so that what is
  // told of it (the console, the desktop, `status`) comes in the order it
  // changed. Taken before mutex_.
  platform::Mutex tell_mutex_;
  mutable platform::Mutex mutex_;
  // Whether the last question found the scanner out of reach, how long it
  // is left alone then, and until when; when it is next asked whether it is
  // back.
  bool unreachable_ TOVREL_GUARDED_BY(mutex_) = false;
  std::chrono::milliseconds wait_ TOVREL_GUARDED_BY(mutex_) = std::chrono::milliseconds(0);
  std::chrono::steady_clock::time_point next_try_ TOVREL_GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point next_probe_ TOVREL_GUARDED_BY(mutex_);
  // Its version as last asked, and when: kept for a while.
  std::string version_ TOVREL_GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point version_taken_ TOVREL_GUARDED_BY(mutex_);
  // Set by stop(), read without the mutex by a scan under way.
  std::atomic<bool> stopping_{false};
  // Notified when a question comes, and when the scanner stops.
  std::condition_variable more_;
  // The questions for the scanner's own thread, the first first.
  std::deque<Question> questions_ TOVREL_GUARDED_BY(mutex_);
  // The questions to ask once it answers again.
  std::deque<Question> when_back_ TOVREL_GUARDED_BY(mutex_);
  // The scanner's own thread, started by the first ask_later(), or once
  // the scanner is found out of reach.
  std::thread thread_ TOVREL_GUARDED_BY(mutex_);
};

}  // namespace tovrel
