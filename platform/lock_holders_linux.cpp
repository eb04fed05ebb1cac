// Who locks a file, from /proc/locks, which every user may read: one line per
// lock, "1: POSIX  ADVISORY  WRITE 4242 fe:00:10954183 0 EOF" (its kind, the
// holder's process, the file's device as major:minor in hexadecimal and its
// inode), and "1: -> POSIX ..." for a process that waits for one.

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"
#include "platform/lock_holders.hpp"

namespace tovrel::platform {

namespace {

// A line per lock held on the whole system: many thousands fit.
constexpr std::size_t kMostRead = 16u << 20;

template <typename Number>
bool number_in(std::string_view text, Number& value, int base = 10) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find(' ', start), line.size());
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

}  // namespace

Result<std::optional<std::uint64_t>> lock_holder(std::uint64_t device, std::uint64_t inode) {
  UniqueFd locks(::open("/proc/locks", O_RDONLY | O_CLOEXEC));
  if (!locks) return Error{errno, "/proc/locks"};
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(locks.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error{errno, "/proc/locks"};
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > kMostRead) return Error{EFBIG, "/proc/locks"};
  }
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const auto words = words_of(std::string_view(text).substr(at, end - at));
    at = end + 1;
    // Number, kind, advisory, access, process, device:inode; a waiter has
    // "->" after its number and holds nothing.
    if (words.size() < 6 || words[1] == "->") continue;
    if (words[1] != "POSIX" && words[1] != "OFDLCK" && words[1] != "FLOCK") continue;
    const std::string_view file = words[5];
    const std::size_t first = file.find(':');
    const std::size_t second = first == std::string_view::npos ? first : file.find(':', first + 1);
    unsigned major_number = 0, minor_number = 0;
    std::uint64_t number = 0;
    if (second == std::string_view::npos || !number_in(file.substr(0, first), major_number, 16) ||
        !number_in(file.substr(first + 1, second - first - 1), minor_number, 16) ||
        !number_in(file.substr(second + 1), number) || number != inode) {
      continue;
    }
    // A file system without a device of its own (btrfs, overlayfs, tmpfs)
    // may show another anonymous device here than stat gives: the inode
    // decides there, and a file wrongly taken to be locked is only left
    // alone.
    const bool anonymous = major_number == 0 && major(static_cast<dev_t>(device)) == 0;
    if (!anonymous && makedev(major_number, minor_number) != static_cast<dev_t>(device)) continue;
    long long process = 0;
    if (!number_in(words[4], process) || process < 0) process = 0;
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(process));
  }
  return std::optional<std::uint64_t>();
}

}  // namespace tovrel::platform
