/*
 * Remembers scanner findings under a key of size and hash, filled from the record's entries and
 * from single additions. A caller can ask has_size() first, which needs no hash, and call find()
 * only when the size matches.
 */
#include "core/known_findings.hpp"

#include "platform/host.hpp"

namespace tovrel {

namespace {

std::string key_of(std::uint64_t size, const std::string& sha256) {
  return std::to_string(size) + ":" + sha256;
}

// As the commands read it: a hundred thousand holds are some 20 MB.
constexpr std::size_t kLargestRecord = 64u << 20;

}  // namespace

void KnownFindings::add_from(const std::vector<RecordEntry>& entries) {
  for (const RecordEntry& entry : entries) {
    if (entry.kind == RecordEntry::Kind::held && entry.opinion) {
      add(entry.size, entry.sha256, *entry.opinion, entry.name, entry.time);
    }
  }
}

void KnownFindings::add(std::uint64_t size, const std::string& sha256, const Opinion& found,
                        const std::string& name, const std::string& time) {
  // A SHA-256 is 64 hex digits; an entry with a missing or partial hash could never be matched by
  // contents, so it is dropped.
  if (found.kind != Opinion::Kind::found || sha256.size() != 64) return;
  Opinion known = found;
  // Named for the file it was first found in, whatever told it since.
  if (known.source != Opinion::Source::known) {
    // A finding that was itself recognised from an earlier one skips this and keeps the name and
    // time it already carries.
    known.source = Opinion::Source::known;
    known.known_as = name;
    known.known_at = time;
  }
  platform::MutexLock lock(mutex_);
  sizes_.insert(size);
  // emplace() leaves an existing entry alone, so the first finding for the same contents stays.
  found_.emplace(key_of(size, sha256), std::move(known));
}

bool KnownFindings::has_size(std::uint64_t size) const {
  platform::MutexLock lock(mutex_);
  return sizes_.contains(size);
}

std::optional<Opinion> KnownFindings::find(std::uint64_t size, const std::string& sha256) const {
  platform::MutexLock lock(mutex_);
  const auto found = found_.find(key_of(size, sha256));
  if (found == found_.end()) return std::nullopt;
  return found->second;
}

std::vector<RecordEntry> record_at_start(const std::optional<std::string>& path) {
  if (!path) return {};
  const auto text = platform::read_state_file(*path, kLargestRecord);
  if (!text) return {};
  return read_record(*text).entries;
}

}  // namespace tovrel
