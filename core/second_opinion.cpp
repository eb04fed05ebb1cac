/*
 * Asks a malware scanner about files, turns its answers into opinions, and puts those into words
 * for people and into a compact field that can be read back. A question is asked directly with
 * ask(), or queued for one worker thread, which also probes an unreachable scanner until it
 * answers again. mutex_ guards the queues, the cached version and the retry times; tell_mutex_
 * keeps the announcements of the scanner's state in order, and is taken first where both are
 * needed. begin() makes the first contact, and stop(), which the destructor calls too, drops what
 * is queued and joins the thread.
 */
#include "core/second_opinion.hpp"

#include "core/clock.hpp"
#include "core/notifier.hpp"
#include "core/text.hpp"
#include "platform/interrupt.hpp"
#include "platform/thread_name.hpp"

namespace tovrel {

namespace {

// The scanner's name alone, without its version: "ClamAV". (The record's
// text, which anyone may have edited: shown as any name is.)
std::string scanner_name(const std::string& scanner) {
  // Without a space find() gives npos, and substr() keeps the whole text.
  return shown(scanner.substr(0, scanner.find(' ')));
}

// A unit is used from ten of it up, so rounding down loses less than a tenth: 10485760 reads "10
// MiB", 2097152 reads "2048 KiB", and 10239 is still told in bytes.
std::string size_text(std::uint64_t bytes) {
  if (bytes >= (10u << 20)) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (10u << 10)) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// A size over a limit, in words that tell them apart: "at 2048 KiB it is
// over its limit of 1024 KiB"; in bytes where rounding would make them one.
std::string over_limit(std::uint64_t size, std::uint64_t limit) {
  // 1048577 and 1048576 would both read "1024 KiB", so that pair is told in bytes.
  const bool apart = size_text(size) != size_text(limit);
  return "at " + (apart ? size_text(size) : std::to_string(size) + " bytes") +
         " it is over its limit of " +
         (apart ? size_text(limit) : std::to_string(limit) + " bytes");
}

// Why a scanner that stopped at one of its limits did not scan a file
// whole, by the limit's name as clamd gives it.
std::string past_limit(const std::string& who, const std::string& limit) {
  static const struct {
    const char* name;
    const char* words;
  } kLimits[] = {
      {"MaxFiles", "it holds more files than %s is set to look into"},
      {"MaxRecursion", "it holds archives nested deeper than %s is set to open"},
      {"MaxFileSize", "a file in it is larger than %s is set to scan"},
      {"MaxScanSize", "it holds more data than %s is set to scan in one file"},
      {"MaxScanTime", "scanning it took longer than %s is set to spend on one file"},
  };
  for (const auto& each : kLimits) {
    if (limit != each.name) continue;
    std::string words = each.words;
    // Each entry must keep its %s: without it find() gives npos and replace() throws. No format
    // function is involved, so a percent sign in `who` is plain text.
    return words.replace(words.find("%s"), 2, who) + " (" + each.name + ")";
  }
  // Reached for a name not in the table, which is quoted as it came, and for no name at all.
  const std::string past = "it is past one of the limits " + who + " is set to";
  return limit.empty() ? past : past + " (" + shown(limit) + ")";
}

// How often the scanner's version is asked again: its signatures are
// brought up to date a few times a day.
constexpr auto kVersionKept = std::chrono::minutes(10);

}  // namespace

namespace {

// "ClamAV found 'X' in 'a.pdf'", and how it came to be known.
std::string found_words(const std::string& name, const Opinion& opinion) {
  const std::string found = scanner_name(opinion.scanner) + " found '" + shown(opinion.finding) +
                            "' in '" + shown(name) + "'";
  switch (opinion.source) {
    case Opinion::Source::once_back:
      return found + " once it answered again";
    case Opinion::Source::known: {
      // known_at is UTC text, told in local time; when it cannot be read or converted, the text
      // itself is shown.
      const auto at = seconds_of_utc_text(opinion.known_at);
      const auto when = at ? local_time_text(*at, false) : std::nullopt;
      return found + " before: it is the same as '" + shown(opinion.known_as) + "', held " +
             when.value_or(shown(opinion.known_at));
    }
    case Opinion::Source::asked:
      break;
  }
  return found;
}

}  // namespace

std::string scanner_in_use_line(const std::string& version) {
  return "Tovrel scans new files with " + shown(version) + ".";
}

std::string no_scanner_line() {
  return "Tovrel has no malware scanner: new files are judged by their names and contents alone.";
}

std::string scanner_away_line(const std::string& name, const std::string& why) {
  return "Tovrel cannot reach " + shown(name) + " (" + shown(why) +
         "): new files are judged by their names and contents alone until it answers again.";
}

namespace {

// ", and the 3 files verified while it was away are scanned now".
std::string meanwhile(std::size_t verified) {
  // With nothing waiting, the caller's sentence runs straight on to its full stop.
  if (verified == 0) return {};
  return verified == 1 ? ", and the file verified while it was away is scanned now"
                       : ", and the " + std::to_string(verified) +
                             " files verified while it was away are scanned now";
}

}  // namespace

std::string scanner_back_line(const std::string& name, std::size_t verified_meanwhile) {
  return shown(name) + " answers Tovrel again: new files are scanned" +
         meanwhile(verified_meanwhile) + ".";
}

std::string scanner_away_message(const std::string& name, const std::string& why) {
  return "Tovrel cannot reach " + shown(name) + ": " + shown(why) +
         ".\nNew files are judged by their names and contents alone until it answers again.";
}

std::string scanner_back_message(const std::string& name, std::size_t verified_meanwhile) {
  return shown(name) + " answers Tovrel again.\nNew files are scanned" +
         meanwhile(verified_meanwhile) + ".";
}

std::string scanner_status_line(const ScannerState& state, const std::string& since) {
  switch (state.reach) {
    case ScannerState::Reach::answers:
      return "Its malware scanner, " + shown(state.scanner) + ", answers: new files are scanned.";
    case ScannerState::Reach::away:
      return "Its malware scanner, " + shown(state.scanner) + ", has not answered since " + since +
             ": " + shown(state.why) +
             ". New files are judged by their names and contents alone until it does.";
    case ScannerState::Reach::none:
      break;
  }
  return "It has no malware scanner: new files are judged by their names and contents alone.";
}

std::string scanner_unknown_line(const std::string& why) {
  return "Whether its malware scanner answers cannot be told: " + why + ".";
}

std::string opinion_line(const std::string& name, const Opinion& opinion) {
  const std::string who = scanner_name(opinion.scanner);
  switch (opinion.kind) {
    case Opinion::Kind::found:
      return found_words(name, opinion) + ".";
    case Opinion::Kind::clean:
      return shown(opinion.scanner) + " found nothing it knows in '" + shown(name) + "'.";
    case Opinion::Kind::too_big:
      // A limit of zero marks a scan that stopped at a limit named in `finding`; any other value
      // is the size limit the file itself went over. ask() fills the opinion to match, and the
      // other functions here test it the same way.
      if (opinion.limit == 0) {
        return who + " did not scan '" + shown(name) +
               "' whole: " + past_limit(who, opinion.finding) + ", so it is not known to be clean.";
      }
      return who + " did not scan '" + shown(name) +
             "': " + over_limit(opinion.size, opinion.limit) + ", so it is not known to be clean.";
    case Opinion::Kind::failed:
      break;
  }
  return who + " could not scan '" + shown(name) + "': " + shown(opinion.finding) + ".";
}

std::string opinion_words(const Opinion& opinion) {
  const std::string who = scanner_name(opinion.scanner);
  switch (opinion.kind) {
    case Opinion::Kind::found:
      return who + " found '" + shown(opinion.finding) + "'";
    case Opinion::Kind::clean:
      return who + " found nothing it knows";
    case Opinion::Kind::too_big:
      if (opinion.limit == 0) {
        return "not scanned whole by " + who +
               (opinion.finding.empty() ? std::string(" (past one of its limits)")
                                        : " (past its " + shown(opinion.finding) + " limit)");
      }
      return "not scanned by " + who + " (over its limit of " + size_text(opinion.limit) + ")";
    case Opinion::Kind::failed:
      break;
  }
  return who + " could not scan it (" + shown(opinion.finding) + ")";
}

std::string finding_message(const std::string& name, const Opinion& opinion, bool held) {
  return "🦠" + found_words(name, opinion) + ".\n" +
         (held ? "It is held for secondary review: do not open it; 'tovrel list' shows it."
               : "Tovrel could not hold it: do not open it.");
}

// The kind comes first, then what belongs to it: a file of 2097152 bytes over a limit of 1048576
// gives "too-big:2097152:1048576". The scanner, the source and the known_ fields are not written,
// so a reader must get them elsewhere.
std::string opinion_field(const Opinion& opinion) {
  switch (opinion.kind) {
    case Opinion::Kind::clean:
      return "clean";
    case Opinion::Kind::found:
      return "found:" + opinion.finding;
    case Opinion::Kind::too_big:
      if (opinion.limit == 0) return "over-limit:" + opinion.finding;
      return "too-big:" + std::to_string(opinion.size) + ":" + std::to_string(opinion.limit);
    case Opinion::Kind::failed:
      break;
  }
  return "failed:" + opinion.finding;
}

// The inverse of opinion_field(), strict about its form: a field that does not fit gives nothing
// rather than a half-filled opinion. The scanner is passed in because the field does not carry it.
std::optional<Opinion> opinion_of_field(const std::string& field, const std::string& scanner) {
  Opinion opinion;
  opinion.scanner = scanner;
  // Only the first colon parts the kind from the rest, so a finding may hold colons itself:
  // "failed:a:b" gives the finding "a:b".
  const auto colon = field.find(':');
  const std::string kind = field.substr(0, colon);
  const std::string rest = colon == std::string::npos ? std::string() : field.substr(colon + 1);
  const auto number = [](const std::string& text) -> std::optional<std::uint64_t> {
    // The largest number of 19 digits, 9999999999999999999, still fits in 64 bits, so stoull()
    // cannot overflow. The digit check keeps out signs and leading spaces, which stoull() would
    // accept.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != text.npos) {
      return std::nullopt;
    }
    return std::stoull(text);
  };
  // "clean" must stand without a colon and "found" needs a finding, while "failed" and
  // "over-limit" need their colon but may have nothing after it.
  if (kind == "clean" && colon == std::string::npos) {
    opinion.kind = Opinion::Kind::clean;
  } else if (kind == "found" && !rest.empty()) {
    opinion.kind = Opinion::Kind::found;
    opinion.finding = rest;
  } else if (kind == "failed" && colon != std::string::npos) {
    opinion.kind = Opinion::Kind::failed;
    opinion.finding = rest;
  } else if (kind == "over-limit" && colon != std::string::npos) {
    opinion.kind = Opinion::Kind::too_big;
    opinion.finding = rest;
  } else if (kind == "too-big") {
    const auto second = rest.find(':');
    const auto size = number(rest.substr(0, second));
    // "too-big:5" has a size but no second colon, so the limit stays without a value and the field
    // is refused below.
    const auto limit = second == std::string::npos ? std::nullopt : number(rest.substr(second + 1));
    if (!size || !limit) return std::nullopt;
    opinion.kind = Opinion::Kind::too_big;
    opinion.size = *size;
    opinion.limit = *limit;
  } else {
    return std::nullopt;
  }
  return opinion;
}

// Contacts nothing and starts no thread: that waits for begin() or the first question. Both
// `scanner` and `alerts` may be null.
SecondOpinion::SecondOpinion(std::unique_ptr<platform::MalwareScanner> scanner, Console& console,
                             Alerts* alerts, std::chrono::milliseconds retry,
                             std::chrono::milliseconds probe_every)
    : scanner_(std::move(scanner)),
      console_(console),
      alerts_(alerts),
      retry_(retry),
      probe_every_(probe_every) {}

// Every opinion gets its console line, but only a finding raises an alert; `held` changes the
// alert's advice alone.
void SecondOpinion::tell(const std::string& name, const Opinion& opinion, bool held) {
  console_.line(opinion_line(name, opinion));
  if (opinion.kind == Opinion::Kind::found && alerts_ != nullptr) {
    alerts_->notify(finding_message(name, opinion, held), AlertKind::found, shown(name));
  }
}

// The worker thread uses the members, so it has to be joined before they are destroyed.
SecondOpinion::~SecondOpinion() { stop(); }

// tell_mutex_ is held throughout, so that no change noticed by another thread is announced in the
// middle of the starting state.
void SecondOpinion::begin() {
  platform::MutexLock told(tell_mutex_);
  if (!scanner_) {
    console_.line(no_scanner_line());
    tell_state({});
    return;
  }
  const auto asked = std::chrono::steady_clock::now();
  const auto answer = scanner_->answers();
  // From answers(), `clean` means that the scanner replied, and the text is its version; with any
  // other kind the text is the reason it could not be reached.
  if (answer.kind != platform::ScanAnswer::Kind::clean) {
    return out_of_reach(answer.text, std::chrono::steady_clock::now() - asked > kSlowFailure);
  }
  const std::string& version = answer.text;
  {
    platform::MutexLock lock(mutex_);
    version_ = version;
    version_taken_ = std::chrono::steady_clock::now();
  }
  console_.line(scanner_in_use_line(version));
  tell_state({ScannerState::Reach::answers, version, {}});
}

bool SecondOpinion::away() const {
  platform::MutexLock lock(mutex_);
  return unreachable_;
}

// Called with tell_mutex_ held and mutex_ free, so the callback sees states in the order they were
// told, and must not call back into anything that takes tell_mutex_.
void SecondOpinion::tell_state(const ScannerState& state) {
  if (state_) state_(state);
}

// Call with mutex_ held: stop() sets stopping_ and takes the thread out under the same mutex, so
// no thread can start behind its back.
void SecondOpinion::start_thread() {
  if (!thread_.joinable() && !stopping_) {
    thread_ = platform::start_quiet_thread([this] { run(); });
  }
}

// Call with tell_mutex_ held and mutex_ free. Each failure sets the retry times anew, but only the
// first since the scanner last answered is announced. For slow failures with a retry_ of 10 s the
// waits run 10, 20, 40 s and so on up to kLongestRetry; a quick failure sets the wait back to
// zero, and the next slow one starts at retry_ again.
void SecondOpinion::out_of_reach(const std::string& why, bool slow) {
  bool say = false;
  {
    platform::MutexLock lock(mutex_);
    say = !unreachable_;
    unreachable_ = true;
    // A scanner that is not there says so at once, and is asked again
    // with the next file: it is back the moment it runs again. One that
    // makes each question wait is left alone for a while, longer each
    // time, so that it holds up one file now and then, not every one.
    wait_ = !slow ? std::chrono::milliseconds(0)
            : say || wait_ == std::chrono::milliseconds(0)
                ? retry_
                : std::min<std::chrono::milliseconds>(wait_ * 2, kLongestRetry);
    const auto now = std::chrono::steady_clock::now();
    // next_try_ holds back files in ask(), next_probe_ the worker's own probes; with no wait,
    // files may ask at once while probes still keep probe_every_ between them.
    next_try_ = now + wait_;
    next_probe_ = now + std::max(wait_, probe_every_);
    // Its own thread asks whether it is back.
    start_thread();
    // Wakes the worker, which may be waiting without a time limit and must now wait for
    // next_probe_.
    more_.notify_all();
  }
  if (!say) return;
  console_.line(scanner_away_line(scanner_->name(), why));
  if (alerts_ != nullptr) {
    alerts_->notice(scanner_away_message(scanner_->name(), why), Notice::scanner_away);
  }
  tell_state({ScannerState::Reach::away, scanner_->name(), why});
}

// Call with tell_mutex_ held and mutex_ free. Two threads may both notice that the scanner is
// back; the second finds unreachable_ cleared and says nothing.
void SecondOpinion::answered(const std::string& version) {
  std::size_t meanwhile = 0;
  {
    platform::MutexLock lock(mutex_);
    if (!unreachable_) return;
    unreachable_ = false;
    // Updated, perhaps, while it was away.
    version_ = version;
    // When ask() passes no version, version_ is now empty, and version_now() asks for it in spite
    // of this fresh time.
    version_taken_ = std::chrono::steady_clock::now();
    meanwhile = when_back_.size();
    // They join the end of the queue, behind questions already there, in the order they were put
    // off.
    for (auto& question : when_back_) questions_.push_back(std::move(question));
    when_back_.clear();
    if (meanwhile > 0) start_thread();
    more_.notify_all();
  }
  console_.line(scanner_back_line(scanner_->name(), meanwhile));
  if (alerts_ != nullptr) {
    alerts_->notice(scanner_back_message(scanner_->name(), meanwhile), Notice::scanner_back);
  }
  // version_now() locks mutex_ itself, so it is called only after the block above has released it.
  tell_state({ScannerState::Reach::answers, version.empty() ? version_now() : version, {}});
}

// A version taken 9 minutes ago is returned as it is; from 10 minutes on the scanner is asked
// again. When it gives none, the previous version stands, or else the scanner's name.
std::string SecondOpinion::version_now() {
  // Asked outside the lock: it is a round trip to the scanner.
  {
    platform::MutexLock lock(mutex_);
    if (!version_.empty() && std::chrono::steady_clock::now() - version_taken_ < kVersionKept) {
      return version_;
    }
  }
  std::string version = scanner_->version();
  platform::MutexLock lock(mutex_);
  // One that does not say is not asked again for a while either: each
  // question would cost a wait.
  if (version.empty()) version = version_.empty() ? scanner_->name() : version_;
  version_ = std::move(version);
  version_taken_ = std::chrono::steady_clock::now();
  return version_;
}

// Blocks for the length of the scan. No value means there is no opinion to give: no scanner,
// stopping, still inside the retry wait, unreachable, or the file is gone. A scan that failed for
// another reason does give an opinion, of kind failed.
std::optional<Opinion> SecondOpinion::ask(const platform::Place& place) {
  if (!scanner_ || stopping_) return std::nullopt;
  {
    platform::MutexLock lock(mutex_);
    if (unreachable_ && std::chrono::steady_clock::now() < next_try_) return std::nullopt;
  }
  const auto asked = std::chrono::steady_clock::now();
  const auto answer = scanner_->scan(place, &stopping_);
  using Kind = platform::ScanAnswer::Kind;
  if (answer.kind == Kind::unreachable) {
    // stop() can cut a scan short through stopping_, and that must not be announced as a scanner
    // gone away.
    if (stopping_) return std::nullopt;
    platform::MutexLock told(tell_mutex_);
    out_of_reach(answer.text, std::chrono::steady_clock::now() - asked > kSlowFailure);
    return std::nullopt;
  }
  // Any answer that reached the scanner shows it is back, even one about a file that is gone, so
  // this comes before that return. away() spares the usual case from taking tell_mutex_.
  if (answer.reached && away()) {
    platform::MutexLock told(tell_mutex_);
    answered({});
  }
  if (answer.kind == Kind::gone) return std::nullopt;
  Opinion opinion;
  opinion.scanner = version_now();
  switch (answer.kind) {
    case Kind::clean:
      opinion.kind = Opinion::Kind::clean;
      break;
    case Kind::found:
      opinion.kind = Opinion::Kind::found;
      opinion.finding = answer.text;
      break;
    case Kind::too_big: {
      opinion.kind = Opinion::Kind::too_big;
      // The scanner stopped at a limit it named, or gave no figure: `limit` is left alone, and the
      // wording goes by `finding`.
      if (!answer.text.empty() || answer.limit == 0) {
        opinion.finding = answer.text;
        break;
      }
      opinion.limit = answer.limit;
      // The answer carries only the limit, so the size is read from the file as it is now, after
      // the scan; it is 0 when the file cannot be looked at.
      const auto identity = platform::identity_beneath(place);
      opinion.size = identity ? identity->size : 0;
      break;
    }
    default:
      opinion.kind = Opinion::Kind::failed;
      opinion.finding = answer.text;
      break;
  }
  return opinion;
}

// Runs on the worker with no lock held, since answers() may take long. Another failure only moves
// next_probe_: it is not announced again, and the wait for files does not grow.
void SecondOpinion::probe() {
  const auto answer = scanner_->answers();
  if (stopping_) return;
  platform::MutexLock told(tell_mutex_);
  if (answer.kind == platform::ScanAnswer::Kind::clean) return answered(answer.text);
  platform::MutexLock lock(mutex_);
  next_probe_ = std::chrono::steady_clock::now() + std::max(wait_, probe_every_);
}

// `then` gets its answer on the worker thread, or at once on the caller's thread, without an
// opinion, when there is no scanner or it is stopping. A question still queued at stop() is
// dropped, and its `then` is not called.
void SecondOpinion::ask_later(platform::Place place,
                              std::function<void(std::optional<Opinion>)> then) {
  if (!scanner_ || stopping_) return then(std::nullopt);
  platform::MutexLock lock(mutex_);
  questions_.push_back(Question{std::move(place), std::move(then)});
  start_thread();
  more_.notify_one();
}

// Unlike ask_later(), this never calls `then` when there is no scanner or it is stopping.
void SecondOpinion::ask_when_back(platform::Place place,
                                  std::function<void(std::optional<Opinion>)> then) {
  if (!scanner_ || stopping_) return;
  platform::MutexLock lock(mutex_);
  // Back already: asked now.
  auto& waiting = unreachable_ ? when_back_ : questions_;
  // The queue is bounded: at kWhenBackKept the oldest question gives way to the new one and is
  // never asked.
  if (unreachable_ && when_back_.size() >= kWhenBackKept) when_back_.pop_front();
  waiting.push_back(Question{std::move(place), std::move(then)});
  start_thread();
  more_.notify_one();
}

// Questions go before probes. While the scanner is away they pass through ask() all the same,
// which gives no opinion until next_try_ and after that serves as a probe itself.
void SecondOpinion::run() {
  platform::name_this_thread("tovrel-scanner");
  platform::MutexLock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (!questions_.empty()) {
      Question question = std::move(questions_.front());
      questions_.pop_front();
      // Released because ask() takes both mutexes, and so that `then` may queue further questions
      // without a deadlock.
      lock.unlock();
      auto opinion = ask(question.place);
      if (!stopping_) question.then(std::move(opinion));
      lock.lock();
    } else if (unreachable_ && std::chrono::steady_clock::now() >= next_probe_) {
      lock.unlock();
      probe();
      lock.lock();
    } else if (unreachable_) {
      // Whatever ends the wait, the loop looks at everything again, so an early wakeup does no
      // harm.
      lock.wait_until(more_, next_probe_);
    } else {
      lock.wait(more_);
    }
  }
}

// May be called more than once: a later call finds no thread to join. It waits for the question or
// probe in progress to end.
void SecondOpinion::stop() {
  std::thread thread;
  {
    platform::MutexLock lock(mutex_);
    stopping_ = true;
    questions_.clear();
    when_back_.clear();
    more_.notify_all();
    // Taken out under the mutex: a question asked at this moment may still
    // start the thread anew, and that one sees it is stopping.
    thread = std::move(thread_);
  }
  // Joined with mutex_ free, because run() needs it to see stopping_ and leave. It must not be
  // called from a `then` on the worker thread, which cannot join itself.
  if (thread.joinable()) thread.join();
}

}  // namespace tovrel
