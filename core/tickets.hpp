#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "platform/beneath.hpp"
#include "platform/result.hpp"

namespace tovrel {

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
// by a guard. It keeps no state of its own beyond the folder: a guard's
// threads may each call let_through at once, and the one that removes a
// ticket is the one it lets through.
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
  // The ticket that lets the file at `file`, named `name`, through, if one
  // does; the ticket is used up then. Only read when a ticket of that name
  // is there. Called by the guard's delivery thread, the judging lane's
  // thread and the scanner's thread.
  std::optional<Ticket> let_through(const platform::Place& file, const std::string& name);

 private:
  platform::Status write(const Ticket& ticket, const std::string& key);

  std::optional<std::string> folder_;
  const Clock& clock_;
};

}  // namespace tovrel
