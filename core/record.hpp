#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/console.hpp"
#include "core/second_opinion.hpp"
#include "core/whole_wait.hpp"
#include "platform/beneath.hpp"
#include "platform/result.hpp"
#include "platform/thread_safety.hpp"

namespace tovrel {

class KnownFindings;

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
  // Which file in the quarantine folder the line is of: a name is given to
  // one file after another (one held, removed by hand, another held under
  // its name), so a line is used only for the file it identifies. None in
  // lines written before it was kept.
  struct File {
    std::uint64_t device = 0;  // the file system it is on
    std::uint64_t id = 0;      // its id (inode number) there
    // When it was made, in nanoseconds of the real-time clock: an id given
    // again to a later file is told apart by it. None where the system does
    // not keep it.
    std::optional<std::int64_t> born;
    bool operator==(const File&) const = default;
  };
  std::optional<File> file;
  // held: why its line is incomplete (kUnfinished, kUnhashed); empty when
  // the line is whole.
  std::string cut_short;
  // Still written when the guard stopped: its size so far, and no hash.
  static constexpr const char* kUnfinished = "unfinished";
  // Whole, but the guard stopped before its hash was made.
  static constexpr const char* kUnhashed = "unhashed";
};

// One line of the record, without its line end: tab-separated fields, each
// with '%', tabs, line ends and other control bytes written as %XX, so that
// any name fits on one line. What a hold's line came to keep over time is at
// its end, each field only where a later one follows or it has a value (its
// reason, its mode, the scanner's verdict, which file it is of, why it was
// cut short), and "-" for one it lacks: records written before read the
// same. A release and a move to the Trash name the file after the place it
// went to.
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
// does a hash the system's library could not make (why, in `failed`).
platform::Result<platform::Identity> hash_entry(const platform::Place& place, std::string& sha256,
                                                const std::atomic<bool>* cut = nullptr,
                                                std::string* failed = nullptr);

// Records the holds, each once its file is whole.
class HoldRecord {
 public:
  virtual ~HoldRecord() = default;
  // The hold of `held_name` in the quarantine folder `into`, which came from
  // `filepath` at `time`; `reason`, what it is, when its name did not say;
  // `mode`, its permission bits before it was held; `opinion`, what the
  // system's scanner said of it, when that was asked already (and told).
  // Called from whichever thread tells the hold (the delivery thread, the
  // judging lane's, the copy lane's or the scanner's).
  virtual void add(const std::string& filepath, std::shared_ptr<const platform::Folder> into,
                   const std::string& held_name, const std::string& time, const std::string& reason,
                   std::optional<std::uint32_t> mode,
                   std::optional<Opinion> opinion = std::nullopt) = 0;
  // Writes what is still to be recorded at once, without the hashes not made.
  // Called by the guard's main thread as it stops, once no hold is told any
  // more.
  virtual void end() = 0;
};

// The record of holds: each hold waits until its file is whole, without
// holding up the records of the others meanwhile, then its size, SHA-256 and
// origin are read and its line written. A large file is hashed on a line of
// its own, so that the small ones after it are not kept waiting either. A
// record that cannot be written costs one console line, never the hold.
class Recorder final : public HoldRecord {
 public:
  // Who writes the records of files that are whole: two threads of the
  // recorder's own (the record's threads), or whoever calls write_next, one
  // record at a time (a stepped test, which so chooses the order).
  enum class Writers { own_threads, caller };
  // `opinion`: the system's scanner, asked of each held file once it is
  // whole (and told of on the console); nullptr to ask none. `known`: what
  // it found before, by contents: each finding is added, and a file it
  // cannot scan now is known by what it found in the same contents before.
  Recorder(std::optional<std::string> path, WholeWait& waits, Console& console,
           Writers writers = Writers::own_threads, SecondOpinion* opinion = nullptr,
           KnownFindings* known = nullptr);
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void add(const std::string& filepath, std::shared_ptr<const platform::Folder> into,
           const std::string& held_name, const std::string& time, const std::string& reason,
           std::optional<std::uint32_t> mode,
           std::optional<Opinion> opinion = std::nullopt) override TOVREL_EXCLUDES(mutex_);
  void end() override TOVREL_EXCLUDES(mutex_);

  // The two lines of records: files of up to kLargeFile bytes, and larger ones.
  enum class Line { small, large };
  static constexpr std::uint64_t kLargeFile = 32u << 20;
  // Writes the next record whole on `line`, if there is one: whether there
  // was. (A large file seen on the small line goes over to the large one.)
  // For Writers::caller alone: a stepped test's thread writes so.
  bool write_next(Line line) TOVREL_EXCLUDES(mutex_);

 private:
  struct Pending {
    RecordEntry entry;  // its file, and its size so far, as it was held
    std::shared_ptr<const platform::Folder> into;
  };
  // The body of the record's thread for `line`.
  void run(Line line) TOVREL_EXCLUDES(mutex_);
  // Takes the next record whole on `line` and writes it; lets the mutex go
  // while it reads and writes the disk.
  bool take_next(Line line) TOVREL_REQUIRES(mutex_);
  // Writes the line of `pending`; `cut_short`, the word for a line the
  // guard's stop cuts short (nullptr while it runs on).
  void write(Pending& pending, const char* cut_short);

  const std::optional<std::string> path_;
  WholeWait& waits_;
  Console& console_;
  const Writers writers_;
  SecondOpinion* const opinion_;
  KnownFindings* const known_;
  platform::Mutex mutex_;
  // Notified when a record is whole, and when the record ends.
  std::condition_variable more_;
  // The holds not recorded yet, by the order they were held.
  std::map<std::uint64_t, Pending> pending_ TOVREL_GUARDED_BY(mutex_);
  // The holds whole, to record now, by line.
  std::deque<std::uint64_t> ready_[2] TOVREL_GUARDED_BY(mutex_);
  std::uint64_t next_id_ TOVREL_GUARDED_BY(mutex_) = 0;
  // Set by end(): the record's threads return.
  bool ending_ TOVREL_GUARDED_BY(mutex_) = false;
  // Set by end() too: a hash under way stops, and the scanner is not asked.
  std::atomic<bool> hurry_{false};
  // That the system's library cannot make hashes was said: once a run.
  std::atomic<bool> hashless_said_{false};
  // The record's threads, started by the first add(); joined by end().
  std::thread threads_[2] TOVREL_GUARDED_BY(mutex_);
};

}  // namespace tovrel
