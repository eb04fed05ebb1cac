#include "core/record.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core/logger.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/attributes.hpp"
#include "platform/host.hpp"
#include "platform/interrupt.hpp"
#include "platform/sha256.hpp"

namespace tovrel {

namespace {

std::string escaped(const std::string& field) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(field.size());
  for (unsigned char c : field) {
    if (c == '%' || c < 0x20 || c == 0x7f) {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xf]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::optional<std::string> unescaped(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t at = 0; at < field.size(); ++at) {
    if (field[at] != '%') {
      out.push_back(field[at]);
      continue;
    }
    if (at + 2 >= field.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at + 1; i <= at + 2; ++i) {
      const char c = field[i];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                               : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + digit;
    }
    out.push_back(static_cast<char>(value));
    at += 2;
  }
  return out;
}

std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

bool all_of(std::string_view text, bool (*allowed)(char)) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}

bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex_digit(char c) { return digit(c) || (c >= 'a' && c <= 'f'); }

// A whole field of digits that fits: anything else, such as a number too
// large for its type, makes the line damaged.
template <typename Number>
std::optional<Number> number_of(std::string_view text) {
  Number value{};
  if (!all_of(text, digit)) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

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

bool sha256_field(std::string_view text) { return text.size() == 64 && all_of(text, hex_digit); }

std::optional<RecordEntry> parse(std::string_view line) {
  const auto fields = split(line);
  RecordEntry entry;
  std::vector<std::string> values;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    auto value = unescaped(fields[i]);
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
  }
  if (fields[0] == "held" && values.size() >= 6 && values.size() <= 10 && values.size() != 9) {
    entry.kind = RecordEntry::Kind::held;
    const auto size = number_of<std::uint64_t>(values[3]);
    if (!size || (values[4] != "-" && !sha256_field(values[4]))) return std::nullopt;
    entry.size = *size;
    entry.sha256 = values[4];
    entry.origin = values[5];
    if (values.size() >= 7) entry.reason = values[6];
    if (values.size() >= 8 && values[7] != "-") {
      entry.mode = mode_of(values[7]);
      if (!entry.mode) return std::nullopt;
    }
    if (values.size() == 10) {
      entry.opinion = opinion_of_field(values[8], values[9]);
      if (!entry.opinion) return std::nullopt;
    }
  } else if (fields[0] == "released" && values.size() == 3) {
    entry.kind = RecordEntry::Kind::released;
  } else if (fields[0] == "trashed" && values.size() == 3) {
    entry.kind = RecordEntry::Kind::trashed;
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
    return (entry.kind == RecordEntry::Kind::released ? "released\t" : "trashed\t") +
           escaped(entry.time) + "\t" + escaped(entry.name) + "\t" + escaped(entry.path);
  }
  std::string line = "held\t" + escaped(entry.time) + "\t" + escaped(entry.name) + "\t" +
                     escaped(entry.path) + "\t" + std::to_string(entry.size) + "\t" +
                     escaped(entry.sha256) + "\t" + escaped(entry.origin);
  // Appended, not summed: GCC 12 at -O3 warns of an overlap in the sum.
  if (!entry.reason.empty() || entry.mode || entry.opinion) {
    line.append("\t").append(escaped(entry.reason));
  }
  if (entry.mode) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(*entry.mode & 07777));
    line.append("\t").append(octal);
  } else if (entry.opinion) {
    line.append("\t-");
  }
  if (entry.opinion) {
    line.append("\t").append(escaped(opinion_field(*entry.opinion)));
    line.append("\t").append(escaped(entry.opinion->scanner));
  }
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

std::string utc_text(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto now = floor<seconds>(at);
  const year_month_day date{floor<days>(now)};
  const hh_mm_ss time{now - floor<days>(now)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long>(time.hours().count()),
                static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return text;
}

std::int64_t seconds_of(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

std::optional<std::int64_t> seconds_of_utc_text(std::string_view text) {
  using namespace std::chrono;
  // 2026-12-15T13:00:00Z: the digits at their places, and the marks between.
  static constexpr std::string_view form = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != form.size()) return std::nullopt;
  for (std::size_t at = 0; at < form.size(); ++at) {
    if (form[at] == 'd' ? !digit(text[at]) : text[at] != form[at]) return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t length) {
    return *number_of<int>(text.substr(at, length));
  };
  const year_month_day date{year(number(0, 4)), month(static_cast<unsigned>(number(5, 2))),
                            day(static_cast<unsigned>(number(8, 2)))};
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const auto at = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
  return duration_cast<seconds>(at.time_since_epoch()).count();
}

platform::Result<platform::Identity> hash_entry(const platform::Place& place, std::string& sha256,
                                                const std::atomic<bool>* cut) {
  platform::Sha256 hash;
  bool stopped = false;
  auto identity = platform::read_entry_beneath(place, [&](std::string_view piece) {
    stopped = cut != nullptr && *cut;
    if (!stopped) hash.add(piece);
    return !stopped;
  });
  sha256.clear();
  if (identity && !stopped) {
    if (auto made = hash.hex()) sha256 = std::move(*made);
  }
  return identity;
}

Recorder::Recorder(std::optional<std::string> path, WholeWait& waits, Console& console,
                   bool own_threads, SecondOpinion* opinion)
    : path_(std::move(path)),
      waits_(waits),
      console_(console),
      own_threads_(own_threads),
      opinion_(opinion) {}

Recorder::~Recorder() { end(); }

void Recorder::add(const std::string& filepath, std::shared_ptr<const platform::Folder> into,
                   const std::string& held_name, const std::string& time, const std::string& reason,
                   std::optional<std::uint32_t> mode, std::optional<Opinion> opinion) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  RecordEntry entry;
  entry.time = time;
  entry.name = held_name;
  entry.path = filepath;
  entry.reason = reason;
  entry.mode = mode;
  entry.opinion = std::move(opinion);
  const platform::Place held{into, held_name};
  pending_.emplace(id, Pending{std::move(entry), std::move(into)});
  if (own_threads_) {
    for (const Line line : {Line::small, Line::large}) {
      auto& thread = threads_[static_cast<int>(line)];
      if (!thread.joinable()) thread = platform::start_quiet_thread([this, line] { run(line); });
    }
  }
  waits_.when_whole(
      held,
      [this, id](platform::Whole) {
        std::lock_guard whole(mutex_);
        ready_[static_cast<int>(Line::small)].push_back(id);
        more_.notify_all();
      },
      std::nullopt, std::chrono::milliseconds(0));
}

void Recorder::end() {
  waits_.stop();  // no more word of files still written: they are recorded now
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  hurry_ = true;
  more_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  // What is left, in the order it was held, without the hashes not made.
  for (auto& [id, pending] : pending_) write(pending);
  pending_.clear();
  for (auto& ready : ready_) ready.clear();
  ending_ = false;
  hurry_ = false;
}

void Recorder::run(Line line) {
  std::unique_lock lock(mutex_);
  for (;;) {
    more_.wait(lock, [&] { return ending_ || !ready_[static_cast<int>(line)].empty(); });
    if (ending_) return;
    take_next(line, lock);
  }
}

bool Recorder::write_next(Line line) {
  std::unique_lock lock(mutex_);
  return take_next(line, lock);
}

bool Recorder::take_next(Line line, std::unique_lock<std::mutex>& lock) {
  auto& ready = ready_[static_cast<int>(line)];
  if (ready.empty()) return false;
  const std::uint64_t id = ready.front();
  ready.pop_front();
  const auto found = pending_.find(id);
  if (found == pending_.end()) return true;
  if (line == Line::small) {
    const platform::Place held{found->second.into, found->second.entry.name};
    lock.unlock();
    const auto identity = platform::read_beneath(held, [](std::string_view) { return false; });
    lock.lock();
    if (identity && identity->size > kLargeFile) {
      ready_[static_cast<int>(Line::large)].push_back(id);
      more_.notify_all();
      return true;
    }
  }
  Pending next = std::move(found->second);
  pending_.erase(found);
  lock.unlock();
  write(next);
  lock.lock();
  return true;
}

void Recorder::write(Pending& pending) {
  RecordEntry& entry = pending.entry;
  const platform::Place held{pending.into, entry.name};
  std::string sha256;
  const auto identity = hash_entry(held, sha256, &hurry_);
  // Nothing of a FIFO or a socket is read, and nothing is known of it.
  const bool known = identity && identity->kind != platform::Identity::Kind::other;
  entry.sha256 = sha256.empty() || !known ? "-" : sha256;
  entry.size = identity ? identity->size : 0;
  entry.origin = platform::download_origin(held).value_or("");
  // Asked once the file is whole, as its hash is made: before, the scanner
  // would see part of a download. A link, a FIFO: nothing to scan. A file
  // that could not be read here is asked about all the same, so that why
  // it was not scanned is said.
  if (opinion_ != nullptr && !entry.opinion && !hurry_ &&
      (!identity || identity->kind == platform::Identity::Kind::file)) {
    entry.opinion = opinion_->ask(held);
    if (entry.opinion) opinion_->tell(entry.name, *entry.opinion);
  }
  const auto recorded =
      path_ ? append_to_record(*path_, entry) : platform::Status(platform::Error{ENOENT, {}});
  if (!recorded) {
    console_.line("Tovrel could not record the hold of '" + shown(entry.name) +
                  "': " + error_description(recorded.error(), path_.value_or("")) +
                  (recorded.error() == EINVAL ? " (it is not a regular file)" : ""));
  }
}

namespace {

// A ticket's name: seconds, a dash, a random number.
bool ticket_key(const std::string& key) {
  const auto dash = key.find('-');
  return dash != std::string::npos && all_of(std::string_view(key).substr(0, dash), digit) &&
         all_of(std::string_view(key).substr(dash + 1), digit);
}

// A ticket is one short line; a few of them are there at a time.
constexpr std::size_t kTicketSize = 4096;
constexpr int kTicketsLookedAt = 256;

// Whether `folder` is a folder of the program's own: a link in its place
// leads to files that are not tickets.
bool own_folder(const std::string& folder) {
  std::error_code error;
  return std::filesystem::is_directory(std::filesystem::symlink_status(utf8_path(folder), error));
}

}  // namespace

std::optional<Ticket> parse_ticket(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;  // cut short
  text.remove_suffix(1);
  const auto fields = split(text);
  if (fields.size() != 6 || !sha256_field(fields[2])) return std::nullopt;
  const auto name = unescaped(fields[0]);
  const auto size = number_of<std::uint64_t>(fields[1]);
  const auto device = number_of<std::uint64_t>(fields[3]);
  const auto id = number_of<std::uint64_t>(fields[4]);
  const auto expires = number_of<std::int64_t>(fields[5]);
  if (!name || name->empty() || !size || !device || !id || !expires) return std::nullopt;
  return Ticket{*name, *size, std::string(fields[2]), *device, *id, *expires};
}

std::string ticket_text(const Ticket& ticket) {
  return escaped(ticket.name) + "\t" + std::to_string(ticket.size) + "\t" + ticket.sha256 + "\t" +
         std::to_string(ticket.device) + "\t" + std::to_string(ticket.id) + "\t" +
         std::to_string(ticket.expires) + "\n";
}

Tickets::Tickets(std::optional<std::string> folder, const Clock& clock)
    : folder_(std::move(folder)), clock_(clock) {}

// Whole when a guard sees it: written under a hidden name, then named.
platform::Status Tickets::write(const Ticket& ticket, const std::string& key) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path hidden = utf8_path(*folder_) / ("." + key);
  fs::remove(hidden, error);
  if (auto written = platform::append_line(utf8_of(hidden), ticket_text(ticket)); !written) {
    return written;
  }
  fs::rename(hidden, utf8_path(*folder_) / key, error);
  if (error) fs::remove(hidden);
  return platform::status_of(error.value());
}

platform::Status Tickets::issue(const Ticket& ticket, std::string& key) {
  if (!folder_) return platform::Error{ENOENT, {}};
  std::error_code error;
  std::filesystem::create_directories(utf8_path(*folder_), error);
  if (error) return platform::Error{error.value(), {}};
  if (!own_folder(*folder_)) return platform::Error{EINVAL, {}};
  key = std::to_string(seconds_of(clock_.now())) + "-" + std::to_string(std::random_device{}());
  return write(ticket, key);
}

platform::Status Tickets::renew(const Ticket& ticket, const std::string& key) {
  std::error_code error;
  if (!folder_ || !std::filesystem::exists(utf8_path(*folder_) / key, error)) {
    return platform::Error{ENOENT, {}};
  }
  return write(ticket, key);
}

void Tickets::withdraw(const std::string& key) {
  std::error_code ignored;
  if (folder_) std::filesystem::remove(utf8_path(*folder_) / key, ignored);
}

bool Tickets::let_through(const platform::Place& file, const std::string& name) {
  namespace fs = std::filesystem;
  if (!folder_ || !own_folder(*folder_)) return false;
  std::optional<platform::Identity> identity;
  std::string sha256;
  // A release leaves one ticket, taken within a minute: a folder of many is
  // not of our making, and is not read to its end at every file.
  int looked = 0;
  std::error_code error;
  for (fs::directory_iterator entry(utf8_path(*folder_), error), end;
       !error && entry != end && looked < kTicketsLookedAt; entry.increment(error), ++looked) {
    if (!ticket_key(utf8_of(entry->path().filename()))) continue;  // not one of ours
    const auto text = platform::read_state_file(utf8_of(entry->path()), kTicketSize);
    // Not a ticket of ours, or taken already:
    if (text.error() == EINVAL || text.error() == ENOENT) continue;
    const auto ticket = text ? parse_ticket(*text) : std::nullopt;
    std::error_code ignored;
    if (!ticket || ticket->expires < seconds_of(clock_.now())) {
      fs::remove(entry->path(), ignored);
      continue;
    }
    if (ticket->name != name) continue;
    if (!identity) {
      auto found = hash_entry(file, sha256);
      if (!found) return false;
      identity = *found;
    }
    const bool same_file =
        ticket->device == 0 || (ticket->device == identity->device && ticket->id == identity->id);
    // Used by whoever takes it away: two verdicts at once on one file (its
    // name's, and its contents') never both go through on one ticket.
    if (same_file && ticket->size == identity->size && ticket->sha256 == sha256 &&
        fs::remove(entry->path(), ignored)) {
      return true;
    }
  }
  return false;
}

}  // namespace tovrel
