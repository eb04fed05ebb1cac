#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/beneath.hpp"

namespace tovrel {

// What the record says of one hold, or of one release. It is kept apart from
// the quarantine folder, which stays a flat folder of held files.
struct RecordEntry {
  enum class Kind { held, released } kind = Kind::held;
  std::string time;        // UTC, as 2026-12-15T13:00:00Z
  std::string name;        // the file's name in the quarantine folder
  std::string path;        // held: where it came from; released: where it went
  std::uint64_t size = 0;  // held
  std::string sha256;      // held; "-" when it could not be read
  std::string origin;      // held; empty when the downloader recorded none
};

// One line of the record, without its line end: tab-separated fields, each
// with '%', tabs, line ends and other control bytes written as %XX, so that
// any name fits on one line.
std::string record_line(const RecordEntry& entry);

struct RecordReading {
  std::vector<RecordEntry> entries;  // in the order they were written
  // The lines skipped: how many, and the numbers of the first few.
  static constexpr std::size_t kDamagedKept = 5;
  std::size_t damaged_lines = 0;
  std::vector<std::size_t> damaged;
};
// Reads a record's text; a damaged or hand-edited line, and one cut short by
// a crash, is skipped and its number kept.
RecordReading read_record(const std::string& text);

// The record file in the state folder; nullopt when there is no state folder.
std::optional<std::string> record_path();
// Appends one line to the record, on the disk when this returns: 0, or the
// system's error number. After a crash halfway through a line, that line
// stays apart from the next.
int append_to_record(const RecordEntry& entry);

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
// Where tickets are left; nullopt when there is no state folder.
std::optional<std::string> tickets_folder();
// Leaves the ticket where a guard looks: 0, or the system's error number
// (EINVAL: something other than a folder of the program's own has the
// tickets folder's name); `key` names it, so that it can be taken back.
int issue_ticket(const Ticket& ticket, std::string& key);
// Puts `ticket` in place of the ticket of that key (to make it last
// longer), unless a guard has used that one up: ENOENT then.
int renew_ticket(const Ticket& ticket, const std::string& key);
void withdraw_ticket(const std::string& key);
// Whether a ticket lets the file at `file`, named `name`, through; the
// ticket is used up then. Only read when a ticket of that name is there.
bool let_through(const platform::Place& file, const std::string& name);
// A ticket's text, and the ticket a text holds (nullopt for any text that
// is not one whole ticket).
std::string ticket_text(const Ticket& ticket);
std::optional<Ticket> parse_ticket(std::string_view text);
// What the entry at `place` is (a file, or a link), and the SHA-256 of its
// contents (of a link, of where it leads), as a ticket knows it.
std::optional<platform::Identity> identify(const platform::Place& place, std::string& sha256);

// Now, as the record writes times, and as a ticket's expiry is written.
std::string utc_now();
std::int64_t seconds_now();

// Records the hold of `held_name` in the held folder `into`, which came from
// `filepath`: size, SHA-256 and origin are read from the held file on a
// thread of its own, so that nothing waits for a large file to be read. A
// record that cannot be written costs one console line, never the hold.
void record_hold(const std::string& filepath, std::shared_ptr<const platform::Folder> into,
                 const std::string& held_name);
// Writes what is still to be recorded at once, without the hashes not made.
void end_records();

}  // namespace tovrel
