#include "core/second_opinion.hpp"

#include "core/notifier.hpp"
#include "core/text.hpp"
#include "platform/interrupt.hpp"
#include "platform/thread_name.hpp"

namespace tovrel {

namespace {

// The scanner's name alone, without its version: "ClamAV". (The record's
// text, which anyone may have edited: shown as any name is.)
std::string scanner_name(const std::string& scanner) {
  return shown(scanner.substr(0, scanner.find(' ')));
}

std::string size_text(std::uint64_t bytes) {
  if (bytes >= (10u << 20)) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (10u << 10)) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// A size over a limit, in words that tell them apart: "at 2048 KiB it is
// over its limit of 1024 KiB"; in bytes where rounding would make them one.
std::string over_limit(std::uint64_t size, std::uint64_t limit) {
  const bool apart = size_text(size) != size_text(limit);
  return "at " + (apart ? size_text(size) : std::to_string(size) + " bytes") +
         " it is over its limit of " +
         (apart ? size_text(limit) : std::to_string(limit) + " bytes");
}

// How often the scanner's version is asked again: its signatures are
// brought up to date a few times a day.
constexpr auto kVersionKept = std::chrono::minutes(10);

}  // namespace

std::string opinion_line(const std::string& name, const Opinion& opinion) {
  const std::string who = scanner_name(opinion.scanner);
  switch (opinion.kind) {
    case Opinion::Kind::found:
      return who + " found '" + shown(opinion.finding) + "' in '" + shown(name) + "'.";
    case Opinion::Kind::clean:
      return shown(opinion.scanner) + " found nothing it knows in '" + shown(name) + "'.";
    case Opinion::Kind::too_big:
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
      return "not scanned by " + who + " (over its limit of " + size_text(opinion.limit) + ")";
    case Opinion::Kind::failed:
      break;
  }
  return who + " could not scan it (" + shown(opinion.finding) + ")";
}

std::string finding_message(const std::string& name, const Opinion& opinion, bool held) {
  return "🦠" + scanner_name(opinion.scanner) + " found '" + shown(opinion.finding) + "' in '" +
         shown(name) + "'.\n" +
         (held ? "It is held for secondary review: do not open it; 'tovrel list' shows it."
               : "Tovrel could not hold it: do not open it.");
}

std::string opinion_field(const Opinion& opinion) {
  switch (opinion.kind) {
    case Opinion::Kind::clean:
      return "clean";
    case Opinion::Kind::found:
      return "found:" + opinion.finding;
    case Opinion::Kind::too_big:
      return "too-big:" + std::to_string(opinion.size) + ":" + std::to_string(opinion.limit);
    case Opinion::Kind::failed:
      break;
  }
  return "failed:" + opinion.finding;
}

std::optional<Opinion> opinion_of_field(const std::string& field, const std::string& scanner) {
  Opinion opinion;
  opinion.scanner = scanner;
  const auto colon = field.find(':');
  const std::string kind = field.substr(0, colon);
  const std::string rest = colon == std::string::npos ? std::string() : field.substr(colon + 1);
  const auto number = [](const std::string& text) -> std::optional<std::uint64_t> {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != text.npos) {
      return std::nullopt;
    }
    return std::stoull(text);
  };
  if (kind == "clean" && colon == std::string::npos) {
    opinion.kind = Opinion::Kind::clean;
  } else if (kind == "found" && !rest.empty()) {
    opinion.kind = Opinion::Kind::found;
    opinion.finding = rest;
  } else if (kind == "failed" && colon != std::string::npos) {
    opinion.kind = Opinion::Kind::failed;
    opinion.finding = rest;
  } else if (kind == "too-big") {
    const auto second = rest.find(':');
    const auto size = number(rest.substr(0, second));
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

SecondOpinion::SecondOpinion(std::unique_ptr<platform::MalwareScanner> scanner, Console& console,
                             Alerts* alerts, std::chrono::milliseconds retry)
    : scanner_(std::move(scanner)), console_(console), alerts_(alerts), retry_(retry) {}

void SecondOpinion::tell(const std::string& name, const Opinion& opinion, bool held) {
  console_.line(opinion_line(name, opinion));
  if (opinion.kind == Opinion::Kind::found && alerts_ != nullptr) {
    alerts_->notify(finding_message(name, opinion, held), AlertKind::found, shown(name));
  }
}

SecondOpinion::~SecondOpinion() { stop(); }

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
    if (stopping_) return std::nullopt;
    bool say = false;
    {
      platform::MutexLock lock(mutex_);
      say = !unreachable_;
      unreachable_ = true;
      // A scanner that is not there says so at once, and is asked again
      // with the next file: it is back the moment it runs again. One that
      // makes each question wait is left alone for a while, longer each
      // time, so that it holds up one file now and then, not every one.
      const bool slow = std::chrono::steady_clock::now() - asked > kSlowFailure;
      wait_ = !slow ? std::chrono::milliseconds(0)
              : say || wait_ == std::chrono::milliseconds(0)
                  ? retry_
                  : std::min<std::chrono::milliseconds>(wait_ * 2, kLongestRetry);
      next_try_ = std::chrono::steady_clock::now() + wait_;
    }
    if (say) {
      console_.line("Tovrel cannot reach " + scanner_->name() + " (" + shown(answer.text) +
                    "): new files are judged by their names and contents alone until it "
                    "answers again.");
    }
    return std::nullopt;
  }
  bool back = false;
  if (answer.reached) {
    platform::MutexLock lock(mutex_);
    back = unreachable_;
    unreachable_ = false;
    if (back) version_.clear();  // updated, perhaps, while it was away
  }
  if (back) console_.line(scanner_->name() + " answers Tovrel again: new files are scanned.");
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
      opinion.limit = answer.limit;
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

void SecondOpinion::ask_later(platform::Place place,
                              std::function<void(std::optional<Opinion>)> then) {
  if (!scanner_ || stopping_) return then(std::nullopt);
  platform::MutexLock lock(mutex_);
  questions_.push_back(Question{std::move(place), std::move(then)});
  if (!thread_.joinable()) thread_ = platform::start_quiet_thread([this] { run(); });
  more_.notify_one();
}

void SecondOpinion::run() {
  platform::name_this_thread("tovrel-scanner");
  platform::MutexLock lock(mutex_);
  for (;;) {
    while (!stopping_ && questions_.empty()) lock.wait(more_);
    if (stopping_) return;
    Question question = std::move(questions_.front());
    questions_.pop_front();
    lock.unlock();
    auto opinion = ask(question.place);
    if (!stopping_) question.then(std::move(opinion));
    lock.lock();
  }
}

void SecondOpinion::stop() {
  std::thread thread;
  {
    platform::MutexLock lock(mutex_);
    stopping_ = true;
    questions_.clear();
    more_.notify_all();
    // Taken out under the mutex: a question asked at this moment may still
    // start the thread anew, and that one sees it is stopping.
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

}  // namespace tovrel
