#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/record.hpp"
#include "core/second_opinion.hpp"
#include "platform/thread_safety.hpp"

namespace tovrel {

// What the malware scanner found once, known again by the file's contents:
// the size and SHA-256 of each file it flagged, from the record at start and
// from each finding since, so that a file of the same contents is held at
// once, whether the scanner answers or not. Only a file of one of these
// sizes needs hashing to be told apart; no other pays for it.
//
// Called by the main thread at start, and by the judging lane's thread, the
// record's threads and the scanner's thread. Each call takes the lock and
// lets it go before it returns.
class KnownFindings {
 public:
  // The findings of the record's holds: each file held for what the scanner
  // found, with its hash.
  void add_from(const std::vector<RecordEntry>& entries) TOVREL_EXCLUDES(mutex_);
  // A finding in the file held as `name` at `time` (as the record writes
  // times), of `size` bytes and SHA-256 `sha256`. The first one kept for
  // those contents is the one that is named.
  void add(std::uint64_t size, const std::string& sha256, const Opinion& found,
           const std::string& name, const std::string& time) TOVREL_EXCLUDES(mutex_);
  // Whether a file of `size` bytes may be one: only then is it hashed.
  bool has_size(std::uint64_t size) const TOVREL_EXCLUDES(mutex_);
  // What was found in contents of `size` bytes and SHA-256 `sha256`, as a
  // finding known already (Opinion::Source::known); nullopt when nothing was.
  std::optional<Opinion> find(std::uint64_t size, const std::string& sha256) const
      TOVREL_EXCLUDES(mutex_);

 private:
  mutable platform::Mutex mutex_;
  std::unordered_set<std::uint64_t> sizes_ TOVREL_GUARDED_BY(mutex_);
  // By size and hash, as "SIZE:SHA256".
  std::unordered_map<std::string, Opinion> found_ TOVREL_GUARDED_BY(mutex_);
};

// The record at `path` as the guard reads it at start, for its findings;
// nothing when it cannot be read (the commands say why).
std::vector<RecordEntry> record_at_start(const std::optional<std::string>& path);

}  // namespace tovrel
