#include "core/tickets.hpp"

#include <cerrno>
#include <filesystem>
#include <random>

#include "core/fields.hpp"
#include "core/paths.hpp"
#include "core/record.hpp"
#include "platform/host.hpp"

namespace tovrel {

namespace {

// A ticket's name: seconds, a dash, a random number.
bool ticket_key(const std::string& key) {
  const auto dash = key.find('-');
  return dash != std::string::npos && digits_only(std::string_view(key).substr(0, dash)) &&
         digits_only(std::string_view(key).substr(dash + 1));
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
  const auto fields = split_fields(text);
  if (fields.size() != 6 || !sha256_field(fields[2])) return std::nullopt;
  const auto name = unescaped_field(fields[0]);
  const auto size = number_field<std::uint64_t>(fields[1]);
  const auto device = number_field<std::uint64_t>(fields[3]);
  const auto id = number_field<std::uint64_t>(fields[4]);
  const auto expires = number_field<std::int64_t>(fields[5]);
  if (!name || name->empty() || !size || !device || !id || !expires) return std::nullopt;
  return Ticket{*name, *size, std::string(fields[2]), *device, *id, *expires};
}

std::string ticket_text(const Ticket& ticket) {
  return escaped_field(ticket.name) + "\t" + std::to_string(ticket.size) + "\t" + ticket.sha256 +
         "\t" + std::to_string(ticket.device) + "\t" + std::to_string(ticket.id) + "\t" +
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

std::optional<Ticket> Tickets::let_through(const platform::Place& file, const std::string& name) {
  namespace fs = std::filesystem;
  if (!folder_ || !own_folder(*folder_)) return std::nullopt;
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
      if (!found) return std::nullopt;
      identity = *found;
    }
    const bool same_file =
        ticket->device == 0 || (ticket->device == identity->device && ticket->id == identity->id);
    // Used by whoever takes it away: two verdicts at once on one file (its
    // name's, and its contents') never both go through on one ticket.
    if (same_file && ticket->size == identity->size && ticket->sha256 == sha256 &&
        fs::remove(entry->path(), ignored)) {
      return ticket;
    }
  }
  return std::nullopt;
}

}  // namespace tovrel
