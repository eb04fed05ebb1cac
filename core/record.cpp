#include "core/record.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "core/fields.hpp"
#include "core/known_findings.hpp"
#include "core/logger.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/attributes.hpp"
#include "platform/host.hpp"
#include "platform/interrupt.hpp"
#include "platform/sha256.hpp"
#include "platform/thread_name.hpp"

namespace tovrel {

namespace {

// Permission bits as octal digits, as chmod takes them.
std::optional<std::uint32_t> mode_of(std::string_view text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  std::uint32_t mode = 0;
  for (const char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    mode = mode * 8 + static_cast<std::uint32_t>(c - '0');
  }
  if (mode > 07777) return std::nullopt;
  return mode;
}

// Which file a line is of, from its device, id and birth fields, "-" in each
// for none; `damaged` for fields that are neither.
std::optional<RecordEntry::File> file_of(const std::string* fields, bool& damaged) {
  damaged = false;
  if (fields[0] == "-" && fields[1] == "-" && fields[2] == "-") return std::nullopt;
  const auto device = number_field<std::uint64_t>(fields[0]);
  const auto id = number_field<std::uint64_t>(fields[1]);
  const auto born = number_field<std::int64_t>(fields[2]);
  damaged = !device || !id || (!born && fields[2] != "-");
  if (damaged) return std::nullopt;
  return RecordEntry::File{*device, *id, born};
}

std::string file_fields(const std::optional<RecordEntry::File>& file) {
  if (!file) return "\t-\t-\t-";
  return "\t" + std::to_string(file->device) + "\t" + std::to_string(file->id) + "\t" +
         (file->born ? std::to_string(*file->born) : std::string("-"));
}

// A hold's fields after its origin, as many as its line has: its reason, its
// mode, the scanner's verdict and name, which file it is of, and why the
// line was cut short.
bool parse_hold_tail(const std::vector<std::string>& values, RecordEntry& entry) {
  const std::size_t count = values.size();
  if (count >= 7) entry.reason = values[6];
  if (count >= 8 && values[7] != "-") {
    entry.mode = mode_of(values[7]);
    if (!entry.mode) return false;
  }
  if (count >= 10 && !(values[8] == "-" && values[9] == "-")) {
    entry.opinion = opinion_of_field(values[8], values[9]);
    if (!entry.opinion) return false;
  }
  if (count >= 13) {
    bool damaged = false;
    entry.file = file_of(&values[10], damaged);
    if (damaged) return false;
  }
  if (count == 14) {
    // Written only when there is a word to write.
    if (values[13].empty()) return false;
    entry.cut_short = values[13];
  }
  return true;
}

std::optional<RecordEntry> parse(std::string_view line) {
  const auto fields = split_fields(line);
  RecordEntry entry;
  std::vector<std::string> values;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    auto value = unescaped_field(fields[i]);
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
  }
  const std::size_t count = values.size();
  // A hold: 6 fields to its origin, then its reason, its mode, the scanner's
  // two, which file (three), why it was cut short.
  const bool hold_fields = count >= 6 && count <= 14 && count != 9 && count != 11 && count != 12;
  if (fields[0] == "held" && hold_fields) {
    entry.kind = RecordEntry::Kind::held;
    const auto size = number_field<std::uint64_t>(values[3]);
    if (!size || (values[4] != "-" && !sha256_field(values[4]))) return std::nullopt;
    entry.size = *size;
    entry.sha256 = values[4];
    entry.origin = values[5];
    if (!parse_hold_tail(values, entry)) return std::nullopt;
  } else if ((fields[0] == "released" || fields[0] == "trashed") && (count == 3 || count == 6)) {
    entry.kind = fields[0] == "released" ? RecordEntry::Kind::released : RecordEntry::Kind::trashed;
    if (count == 6) {
      bool damaged = false;
      entry.file = file_of(&values[3], damaged);
      if (damaged) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  entry.time = values[0];
  entry.name = values[1];
  entry.path = values[2];
  if (entry.time.size() != 20 || entry.name.empty() || entry.path.empty()) return std::nullopt;
  return entry;
}

}  // namespace

std::string record_line(const RecordEntry& entry) {
  if (entry.kind != RecordEntry::Kind::held) {
    std::string line = (entry.kind == RecordEntry::Kind::released ? "released\t" : "trashed\t") +
                       escaped_field(entry.time) + "\t" + escaped_field(entry.name) + "\t" +
                       escaped_field(entry.path);
    if (entry.file) line.append(file_fields(entry.file));
    return line;
  }
  std::string line = "held\t" + escaped_field(entry.time) + "\t" + escaped_field(entry.name) +
                     "\t" + escaped_field(entry.path) + "\t" + std::to_string(entry.size) + "\t" +
                     escaped_field(entry.sha256) + "\t" + escaped_field(entry.origin);
  // Each field of the tail is there when it has a value, or a later one has.
  const bool cut = !entry.cut_short.empty();
  const bool file = entry.file || cut;
  const bool opinion = entry.opinion || file;
  const bool mode = entry.mode || opinion;
  // Appended, not summed: GCC 12 at -O3 warns of an overlap in the sum.
  if (!entry.reason.empty() || mode) line.append("\t").append(escaped_field(entry.reason));
  if (entry.mode) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(*entry.mode & 07777));
    line.append("\t").append(octal);
  } else if (mode) {
    line.append("\t-");
  }
  if (entry.opinion) {
    line.append("\t").append(escaped_field(opinion_field(*entry.opinion)));
    line.append("\t").append(escaped_field(entry.opinion->scanner));
  } else if (opinion) {
    line.append("\t-\t-");
  }
  if (file) line.append(file_fields(entry.file));
  if (cut) line.append("\t").append(escaped_field(entry.cut_short));
  return line;
}

RecordReading read_record(const std::string& text) {
  RecordReading reading;
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    ++number;
    const std::size_t end = text.find('\n', start);
    // Without its line end: cut short by a crash.
    const auto entry = end == std::string::npos
                           ? std::nullopt
                           : parse(std::string_view(text).substr(start, end - start));
    if (entry) {
      reading.entries.push_back(*entry);
    } else if (reading.damaged_lines++ < RecordReading::kDamagedKept) {
      reading.damaged.push_back(number);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return reading;
}

platform::Status append_to_record(const std::string& path, const RecordEntry& entry) {
  const std::string line = record_line(entry) + "\n";
  const auto appended = platform::append_line(path, line);
  if (appended.error() != ENOENT) return appended;
  // The first hold: its folder is made then, not looked for at every hold.
  std::error_code error;
  std::filesystem::create_directories(utf8_path(path).parent_path(), error);
  if (error) return platform::Error{error.value(), {}};
  return platform::append_line(path, line);
}

platform::Result<platform::Identity> hash_entry(const platform::Place& place, std::string& sha256,
                                                const std::atomic<bool>* cut, std::string* failed) {
  platform::Sha256 hash;
  bool stopped = false;
  auto identity = platform::read_entry_beneath(place, [&](std::string_view piece) {
    stopped = cut != nullptr && *cut;
    if (!stopped) hash.add(piece);
    return !stopped;
  });
  sha256.clear();
  if (identity && !stopped) {
    if (auto made = hash.hex()) {
      sha256 = std::move(*made);
    } else if (failed != nullptr) {
      *failed = made.detail();
    }
  }
  return identity;
}

Recorder::Recorder(std::optional<std::string> path, WholeWait& waits, Console& console,
                   Writers writers, SecondOpinion* opinion, KnownFindings* known)
    : path_(std::move(path)),
      waits_(waits),
      console_(console),
      writers_(writers),
      opinion_(opinion),
      known_(known) {}

Recorder::~Recorder() { end(); }

void Recorder::add(const std::string& filepath, std::shared_ptr<const platform::Folder> into,
                   const std::string& held_name, const std::string& time, const std::string& reason,
                   std::optional<std::uint32_t> mode, std::optional<Opinion> opinion) {
  platform::MutexLock lock(mutex_);
  const std::uint64_t id = next_id_++;
  RecordEntry entry;
  entry.time = time;
  entry.name = held_name;
  entry.path = filepath;
  entry.reason = reason;
  entry.mode = mode;
  entry.opinion = std::move(opinion);
  const platform::Place held{into, held_name};
  // The very file held, as it is now: its line is of it alone, whatever
  // has its name by the time the line is written or read.
  if (const auto identity = platform::identity_beneath(held)) {
    const auto times = platform::times_beneath(held);
    entry.file =
        RecordEntry::File{identity->device, identity->id, times ? times->born : std::nullopt};
    entry.size = identity->size;
  }
  pending_.emplace(id, Pending{std::move(entry), std::move(into)});
  if (writers_ == Writers::own_threads) {
    for (const Line line : {Line::small, Line::large}) {
      auto& thread = threads_[static_cast<int>(line)];
      if (!thread.joinable()) thread = platform::start_quiet_thread([this, line] { run(line); });
    }
  }
  waits_.when_whole(
      held,
      [this, id](platform::Whole) {
        // On the wait's own thread.
        platform::MutexLock whole(mutex_);
        ready_[static_cast<int>(Line::small)].push_back(id);
        more_.notify_all();
      },
      std::nullopt, std::chrono::milliseconds(0));
}

void Recorder::end() {
  waits_.stop();  // no more word of files still written: they are recorded now
  std::thread threads[2];
  {
    platform::MutexLock lock(mutex_);
    ending_ = true;
    std::swap(threads, threads_);
  }
  hurry_ = true;
  more_.notify_all();
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  // What is left, in the order it was held, without the hashes not made:
  // each line says why it was cut short.
  std::map<std::uint64_t, Pending> left;
  std::set<std::uint64_t> whole;
  {
    platform::MutexLock lock(mutex_);
    left.swap(pending_);
    for (auto& ready : ready_) {
      whole.insert(ready.begin(), ready.end());
      ready.clear();
    }
  }
  for (auto& [id, pending] : left) {
    write(pending, whole.contains(id) ? RecordEntry::kUnhashed : RecordEntry::kUnfinished);
  }
  {
    platform::MutexLock lock(mutex_);
    ending_ = false;
  }
  hurry_ = false;
}

void Recorder::run(Line line) {
  platform::name_this_thread(line == Line::small ? "tovrel-record" : "tovrel-rec-big");
  platform::MutexLock lock(mutex_);
  for (;;) {
    while (!ending_ && ready_[static_cast<int>(line)].empty()) lock.wait(more_);
    if (ending_) return;
    take_next(line);
  }
}

bool Recorder::write_next(Line line) {
  platform::MutexLock lock(mutex_);
  return take_next(line);
}

// The caller's lock is let go and taken again here, by the mutex itself:
// the caller holds the mutex again when this returns, as its lock expects.
bool Recorder::take_next(Line line) {
  auto& ready = ready_[static_cast<int>(line)];
  if (ready.empty()) return false;
  const std::uint64_t id = ready.front();
  ready.pop_front();
  const auto found = pending_.find(id);
  if (found == pending_.end()) return true;
  if (line == Line::small) {
    const platform::Place held{found->second.into, found->second.entry.name};
    mutex_.unlock();
    const auto identity = platform::read_beneath(held, [](std::string_view) { return false; });
    mutex_.lock();
    if (identity && identity->size > kLargeFile) {
      ready_[static_cast<int>(Line::large)].push_back(id);
      more_.notify_all();
      return true;
    }
  }
  Pending next = std::move(found->second);
  pending_.erase(found);
  mutex_.unlock();
  write(next, RecordEntry::kUnhashed);
  mutex_.lock();
  return true;
}

void Recorder::write(Pending& pending, const char* cut_short) {
  RecordEntry& entry = pending.entry;
  const platform::Place held{pending.into, entry.name};
  std::string sha256;
  std::string hashless;
  const auto identity = hash_entry(held, sha256, &hurry_, &hashless);
  // Something else has its name by now (the held file was removed or
  // replaced by hand): nothing of it is of the file held.
  const bool same =
      identity &&
      (!entry.file || (identity->device == entry.file->device && identity->id == entry.file->id));
  // Nothing of a FIFO or a socket is read, and nothing is known of it.
  const bool known = same && identity->kind != platform::Identity::Kind::other;
  entry.sha256 = sha256.empty() || !known ? "-" : sha256;
  if (same) entry.size = identity->size;
  if (!entry.file && identity) entry.file = RecordEntry::File{identity->device, identity->id, {}};
  // Stopped before its hash was made: the line says why it has none. (A
  // `cut_short` word is given for a stop, and only a stop sets hurry_.)
  if (known && sha256.empty() && hurry_ && cut_short != nullptr) entry.cut_short = cut_short;
  if (same) entry.origin = platform::download_origin(held).value_or("");
  if (!hashless.empty() && !hashless_said_.exchange(true)) {
    console_.line("Tovrel cannot make the SHA-256 of held files (" + hashless +
                  "); the record keeps \"-\" in its place");
  }
  // Asked once the file is whole, as its hash is made: before, the scanner
  // would see part of a download. A link, a FIFO: nothing to scan. A file
  // that could not be read here is asked about all the same, so that why
  // it was not scanned is said.
  if (opinion_ != nullptr && !entry.opinion && !hurry_ &&
      (!identity || (same && identity->kind == platform::Identity::Kind::file))) {
    entry.opinion = opinion_->ask(held);
    // Not scanned now (out of reach): what was found in the same contents
    // before is known still.
    if (!entry.opinion && known_ != nullptr && known) {
      entry.opinion = known_->find(entry.size, entry.sha256);
    }
    if (entry.opinion) opinion_->tell(entry.name, *entry.opinion);
  }
  if (known_ != nullptr && known && entry.opinion) {
    known_->add(entry.size, entry.sha256, *entry.opinion, entry.name, entry.time);
  }
  const auto recorded =
      path_ ? append_to_record(*path_, entry) : platform::Status(platform::Error{ENOENT, {}});
  if (!recorded) {
    console_.line("Tovrel could not record the hold of '" + shown(entry.name) +
                  "': " + error_description(recorded.error(), path_.value_or("")) +
                  (recorded.error() == EINVAL ? " (it is not a regular file)" : ""));
  }
}

}  // namespace tovrel
