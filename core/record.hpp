#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/logger.hpp"
#include "core/second_opinion.hpp"
#include "platform/beneath.hpp"
#include "platform/move.hpp"
#include "platform/result.hpp"

namespace tovrel {

// The time, as the record and the tickets take it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
};

// A time as the record writes it: UTC, as 2026-12-15T13:00:00Z.
std::string utc_text(std::chrono::system_clock::time_point at);
// A time as a ticket writes it: seconds since 1970.
std::int64_t seconds_of(std::chrono::system_clock::time_point at);
// The seconds since 1970 of a time the record wrote; nullopt for any other text.
std::optional<std::int64_t> seconds_of_utc_text(std::string_view text);

// What the record says of one hold, of one release, or of a held file moved
// to the desktop's trash. It is kept apart from the quarantine folder, which
// stays a flat folder of held files.
struct RecordEntry {
  enum class Kind { held, released, trashed } kind = Kind::held;
  std::string time;        // UTC, as 2026-12-15T13:00:00Z
  std::string name;        // the file's name in the quarantine folder
  std::string path;        // held: where it came from; released, trashed: where it went
  std::uint64_t size = 0;  // held
  std::string sha256;      // held; "-" when it could not be read
  std::string origin;      // held; empty when the downloader recorded none
  std::string reason;      // held; what it is, when its name did not say
  // held: its permission bits before it was held (a held file cannot be
  // run), given back when it is released; none for a link, or unknown.
  std::optional<std::uint32_t> mode;
  // held: what the system's malware scanner said of it; none where it has
  // no scanner, or could not be asked.
  std::optional<Opinion> opinion;
};

// One line of the record, without its line end: tab-separated fields, each
// with '%', tabs, line ends and other control bytes written as %XX, so that
// any name fits on one line. A hold's reason and mode are the last fields,
// and only there when it has them (an empty reason before a mode): records
// written before they were kept read the same.
std::string record_line(const RecordEntry& entry);

struct RecordReading {
  std::vector<RecordEntry> entries;  // in the order they were written
  // The lines skipped: how many, and the numbers of the first few.
  static constexpr std::size_t kDamagedKept = 5;
  std::size_t damaged_lines = 0;
  std::vector<std::size_t> damaged;
};
// Reads a record's text; a damaged or hand-edited line, and one cut short by
// a crash, is skipped and counted.
RecordReading read_record(const std::string& text);

// Appends one line to the record at `path`, on the disk when this returns
// (EINVAL: something other than a regular file has its name). After a crash
// halfway through a line, that line stays apart from the next.
platform::Status append_to_record(const std::string& path, const RecordEntry& entry);

// What the entry at `place` is (a file, a link, or any other entry), and in
// `sha256` the SHA-256 of its contents (of a link, of where it leads): read
// once, to its end unless `cut` says to stop, which leaves `sha256` empty, as
// does a hash the system's library could not make.
platform::Result<platform::Identity> hash_entry(const platform::Place& place, std::string& sha256,
                                                const std::atomic<bool>* cut = nullptr);

// Records the holds, each once its file is whole.
class HoldRecord {
 public:
  virtual ~HoldRecord() = default;
  // The hold of `held_name` in the quarantine folder `into`, which came from
  // `filepath` at `time`; `reason`, what it is, when its name did not say;
  // `mode`, its permission bits before it was held; `opinion`, what the
  // system's scanner said of it, when that was asked already (and told).
  virtual void add(const std::string& filepath, std::shared_ptr<const platform::Folder> into,
                   const std::string& held_name, const std::string& time, const std::string& reason,
                   std::optional<std::uint32_t> mode,
                   std::optional<Opinion> opinion = std::nullopt) = 0;
  // Writes what is still to be recorded at once, without the hashes not made.
  virtual void end() = 0;
};

// Waits until a held file is whole (nobody writes it any more): a lane of
// the system's, or a test's hand.
class WholeWait {
 public:
  virtual ~WholeWait() = default;
  // platform::CopyLane::when_whole.
  virtual void when_whole(platform::Place file, std::function<void(platform::Whole)> whole,
                          std::optional<std::chrono::milliseconds> bound,
                          std::chrono::milliseconds delay) = 0;
  // Forgets the files still waited for, without calling their `whole`.
  virtual void stop() = 0;
};

// The system's wait: a copy lane of its own.
class LaneWait final : public WholeWait {
 public:
  void when_whole(platform::Place file, std::function<void(platform::Whole)> whole,
                  std::optional<std::chrono::milliseconds> bound,
                  std::chrono::milliseconds delay) override {
    lane_.when_whole(std::move(file), std::move(whole), bound, delay);
  }
  void stop() override { lane_.stop(); }

 private:
  platform::CopyLane lane_;
};

// The record of holds: each hold waits until its file is whole, without
// holding up the records of the others meanwhile, then its size, SHA-256 and
// origin are read and its line written. A large file is hashed on a line of
// its own, so that the small ones after it are not kept waiting either. A
// record that cannot be written costs one console line, never the hold.
class Recorder final : public HoldRecord {
 public:
  // With `own_threads`, two threads of its own write what is whole; without,
  // write_next() does it, on the caller's thread.
  // `opinion`: the system's scanner, asked of each held file once it is
  // whole (and told of on the console); nullptr to ask none.
  Recorder(std::optional<std::string> path, WholeWait& waits, Console& console,
           bool own_threads = true, SecondOpinion* opinion = nullptr);
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void add(const std::string& filepath, std::shared_ptr<const platform::Folder> into,
           const std::string& held_name, const std::string& time, const std::string& reason,
           std::optional<std::uint32_t> mode,
           std::optional<Opinion> opinion = std::nullopt) override;
  void end() override;

  // The two lines of records: files of up to kLargeFile bytes, and larger ones.
  enum class Line { small, large };
  static constexpr std::uint64_t kLargeFile = 32u << 20;
  // Writes the next record whole on `line`, if there is one: whether there
  // was. (A large file seen on the small line goes over to the large one.)
  bool write_next(Line line);

 private:
  struct Pending {
    RecordEntry entry;
    std::shared_ptr<const platform::Folder> into;
  };
  void run(Line line);
  bool take_next(Line line, std::unique_lock<std::mutex>& lock);
  void write(Pending& pending);

  std::optional<std::string> path_;
  WholeWait& waits_;
  Console& console_;
  bool own_threads_;
  SecondOpinion* opinion_;
  std::mutex mutex_;
  std::condition_variable more_;
  std::map<std::uint64_t, Pending> pending_;  // by the order they were held
  std::deque<std::uint64_t> ready_[2];        // whole, to record now, by line
  std::uint64_t next_id_ = 0;
  bool ending_ = false;
  std::atomic<bool> hurry_{false};
  std::thread threads_[2];
};

// A release lets one file through a running guard once: the file, known by
// its size and SHA-256 (and by its id, when it is moved, not copied, on its
// way), may come into Downloads as `name` within a minute.
struct Ticket {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
  std::uint64_t device = 0;  // 0: a copy, whose id is not known beforehand
  std::uint64_t id = 0;
  std::int64_t expires = 0;  // seconds since 1970
};
// A ticket's text, and the ticket a text holds (nullopt for any text that
// is not one whole ticket).
std::string ticket_text(const Ticket& ticket);
std::optional<Ticket> parse_ticket(std::string_view text);

// The release tickets in a folder of their own: left by a release, used up
// by a guard.
class Tickets {
 public:
  Tickets(std::optional<std::string> folder, const Clock& clock);

  const std::optional<std::string>& folder() const { return folder_; }
  // Leaves the ticket where a guard looks (EINVAL: something other than a
  // folder of the program's own has the tickets folder's name); `key` names
  // it, so that it can be taken back.
  platform::Status issue(const Ticket& ticket, std::string& key);
  // Puts `ticket` in place of the ticket of that key (to make it last
  // longer), unless a guard has used that one up: ENOENT then.
  platform::Status renew(const Ticket& ticket, const std::string& key);
  void withdraw(const std::string& key);
  // Whether a ticket lets the file at `file`, named `name`, through; the
  // ticket is used up then. Only read when a ticket of that name is there.
  bool let_through(const platform::Place& file, const std::string& name);

 private:
  platform::Status write(const Ticket& ticket, const std::string& key);

  std::optional<std::string> folder_;
  const Clock& clock_;
};

}  // namespace tovrel
