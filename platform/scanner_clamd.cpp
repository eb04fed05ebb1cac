// clamd, ClamAV's daemon, asked as its own clients ask it: over the socket
// its clamd.conf names, one connection per file, with the z-prefixed
// commands of its protocol (each command and each answer ended by a NUL).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/beneath_posix.hpp"
#include "platform/fd.hpp"
#include "platform/scanner.hpp"

namespace tovrel::platform {

namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// The loopback address to reach clamd at, where it listens on `address`:
// a file's contents never leave the machine. Only numbers count (a name
// could lead anywhere); "localhost" is taken for 127.0.0.1, and an address
// of every interface for its loopback.
std::string loopback(const std::string& address) {
  if (address == "localhost" || address == "0.0.0.0") return "127.0.0.1";
  if (address == "::") return "::1";
  in_addr four{};
  if (::inet_pton(AF_INET, address.c_str(), &four) == 1) {
    return (ntohl(four.s_addr) >> 24) == 127 ? address : std::string();
  }
  in6_addr six{};
  if (::inet_pton(AF_INET6, address.c_str(), &six) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&six) ? address : std::string();
  }
  return {};
}

using Clock = std::chrono::steady_clock;

// How long a wait on clamd may last: until `deadline`, and, once `cut` is
// set (a stop in hand), no more than a tenth of a second longer.
struct Until {
  Clock::time_point deadline;
  const std::atomic<bool>* cut = nullptr;
};

// Waits until `fd` is ready for `events`, at most until `until` says:
// whether it is (errno ECANCELED when cut short).
bool ready(int fd, short events, const Until& until) {
  for (;;) {
    if (until.cut != nullptr && until.cut->load()) {
      errno = ECANCELED;
      return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until.deadline - Clock::now())
            .count();
    if (left <= 0) return false;
    pollfd one{fd, events, 0};
    const int got = ::poll(
        &one, 1, static_cast<int>(std::min<long long>(left, until.cut != nullptr ? 100 : 60000)));
    if (got > 0) return true;
    if (got < 0 && errno != EINTR) return false;
  }
}

// Sends all of `bytes`; false when the scanner is gone or too slow to take
// them (errno says which).
bool send_all(int fd, std::string_view bytes, const Until& until) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!ready(fd, POLLOUT, until)) {
        if (errno != ECANCELED) errno = ETIMEDOUT;
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

// One answer, up to its NUL; nullopt when none came whole in time (errno:
// ETIMEDOUT for none in time, ECONNRESET for one cut short).
std::optional<std::string> read_until_nul(int fd, const Until& until) {
  std::string text;
  char piece[512];
  for (;;) {
    if (!ready(fd, POLLIN, until)) {
      if (errno != ECANCELED) errno = ETIMEDOUT;
      return std::nullopt;
    }
    const ssize_t got = ::recv(fd, piece, sizeof piece, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) {
      errno = ECONNRESET;
      return std::nullopt;
    }
    text.append(piece, static_cast<std::size_t>(got));
    if (const auto end = text.find('\0'); end != std::string::npos) return text.substr(0, end);
    // No answer of clamd's is this long: it is not clamd.
    if (text.size() > 64 * 1024) {
      errno = EPROTO;
      return std::nullopt;
    }
  }
}

// A socket that a spawned notifier does not inherit, and whose every wait
// is bounded here (socket flags for both are not on every POSIX system).
int open_socket(int family, int type) {
  UniqueFd socket(::socket(family, type, 0));
  if (!socket || ::fcntl(socket.get(), F_SETFD, FD_CLOEXEC) != 0) return -1;
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  return socket.release();
}

class Clamd final : public Scanner {
 public:
  Clamd(ClamdConf conf, ScanBounds bounds) : conf_(std::move(conf)), bounds_(bounds) {}

  std::string name() const override { return "ClamAV"; }

  std::string version() override {
    std::string why;
    UniqueFd socket = connect(why, nullptr);
    const Until until{Clock::now() + bounds_.connect};
    if (!socket || !send_all(socket.get(), std::string_view("zVERSION\0", 9), until)) return {};
    const auto text = read_until_nul(socket.get(), until);
    if (!text || !text->starts_with("ClamAV ")) return {};
    // "ClamAV 1.4.6/27000/Mon Dec 14 09:00:00 2026": the engine and the
    // signatures' version, without their date.
    const auto second = text->find('/', text->find('/') + 1);
    return text->substr(0, std::min(second, text->size()));
  }

  ScanAnswer scan(const Place& place, const std::atomic<bool>* cut) override {
    const auto file = open_file_beneath(place);
    if (!file) {
      const int error = file.error();
      if (error == ENOENT || error == ENOTDIR) return {ScanAnswer::Kind::gone, {}, 0};
      if (error == EINVAL) return {ScanAnswer::Kind::failed, "it is not a regular file", 0};
      return {ScanAnswer::Kind::failed, std::strerror(error), 0};
    }
    const bool by_descriptor = !conf_.local_socket.empty();
    const std::uint64_t size = static_cast<std::uint64_t>(file->info.st_size);
    // clamd passes over a file past its limits and calls it clean: such a
    // file is not asked about.
    std::uint64_t limit = least(conf_.max_file, conf_.max_scan);
    if (!by_descriptor) limit = least(limit, conf_.max_stream);
    if (limit != 0 && size > limit) return {ScanAnswer::Kind::too_big, {}, limit};

    std::string why;
    UniqueFd socket = connect(why, cut);
    if (!socket) return {ScanAnswer::Kind::unreachable, why, 0};
    const auto bound = bounds_.answer + bounds_.per_mib * static_cast<long long>(size >> 20);
    ScanAnswer answer = ask(socket.get(), file->fd.get(), size, by_descriptor, limit, {bound, cut});
    answer.reached = answer.kind != ScanAnswer::Kind::unreachable;
    return answer;
  }

 private:
  // How long an answer is waited for, and what cuts the wait short.
  struct AnswerBound {
    std::chrono::milliseconds length;
    const std::atomic<bool>* cut;
  };

  // The question over a connection made, and its answer.
  ScanAnswer ask(int socket, int file, std::uint64_t size, bool by_descriptor, std::uint64_t limit,
                 AnswerBound answer) {
    const std::chrono::milliseconds bound = answer.length;
    const Until until{Clock::now() + bound, answer.cut};
    const bool sent =
        by_descriptor ? hand_over(socket, file, until) : stream(socket, file, size, until);
    std::optional<std::string> text;
    // Past a refusal clamd still answers why (a stream over its limit).
    if (sent || errno == EPIPE || errno == ECONNRESET) text = read_until_nul(socket, until);
    if (!text) {
      if (errno == ETIMEDOUT) {
        return {ScanAnswer::Kind::unreachable, "it gave no answer within " + seconds(bound), 0};
      }
      if (errno == ECANCELED) return {ScanAnswer::Kind::unreachable, "cut short by a stop", 0};
      if (errno == ECONNRESET) return {ScanAnswer::Kind::failed, "its answer was cut short", 0};
      return {ScanAnswer::Kind::failed,
              std::string("it could not be asked: ") + std::strerror(errno), 0};
    }
    return read_answer(*text, limit);
  }

  static std::uint64_t least(std::uint64_t a, std::uint64_t b) {
    if (a == 0) return b;
    if (b == 0) return a;
    return std::min(a, b);
  }

  static std::string seconds(std::chrono::milliseconds span) {
    const auto whole = span.count() / 1000;
    return whole > 0 ? std::to_string(whole) + " s" : std::to_string(span.count()) + " ms";
  }

  // "fd[12]: Win.Trojan.Agent FOUND", "stream: OK", "... ERROR".
  static ScanAnswer read_answer(std::string_view text, std::uint64_t limit) {
    if (const auto colon = text.find(": "); colon != std::string_view::npos) {
      text.remove_prefix(colon + 2);
    }
    text = trimmed(text);
    if (text == "OK") return {ScanAnswer::Kind::clean, {}, 0};
    if (text.ends_with(" FOUND")) {
      const std::string found(trimmed(text.substr(0, text.size() - 6)));
      // What clamd says when AlertExceedsMax is on: not a finding.
      if (found.starts_with("Heuristics.Limits.Exceeded")) {
        return {ScanAnswer::Kind::too_big, {}, limit};
      }
      return {ScanAnswer::Kind::found, found, 0};
    }
    if (text.ends_with(" ERROR")) {
      const std::string why(trimmed(text.substr(0, text.size() - 6)));
      if (why.find("size limit exceeded") != std::string::npos) {
        return {ScanAnswer::Kind::too_big, {}, limit};
      }
      return {ScanAnswer::Kind::failed, why, 0};
    }
    return {ScanAnswer::Kind::failed, "it answered something else than a verdict", 0};
  }

  // A connection to clamd, or nothing and `why`; `cut` ends the wait for it.
  UniqueFd connect(std::string& why, const std::atomic<bool>* cut) const {
    const Until until{Clock::now() + bounds_.connect, cut};
    if (!conf_.local_socket.empty()) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (conf_.local_socket.size() >= sizeof address.sun_path) {
        why = conf_.local_socket + ": the name is too long for a socket";
        return {};
      }
      std::memcpy(address.sun_path, conf_.local_socket.data(), conf_.local_socket.size());
      UniqueFd socket(open_socket(AF_UNIX, SOCK_STREAM));
      if (socket && finish(socket.get(),
                           ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address),
                                     sizeof address),
                           until)) {
        return socket;
      }
      why = conf_.local_socket + ": " + std::strerror(errno);
      return {};
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(conf_.tcp_port);
    if (const int error = ::getaddrinfo(conf_.tcp_host.c_str(), port.c_str(), &hints, &found);
        error != 0) {
      why = conf_.tcp_host + ": " + ::gai_strerror(error);
      return {};
    }
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, ::freeaddrinfo);
    why = conf_.tcp_host + " port " + port + ": ";
    for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
      UniqueFd socket(open_socket(each->ai_family, each->ai_socktype));
      if (socket &&
          finish(socket.get(), ::connect(socket.get(), each->ai_addr, each->ai_addrlen), until)) {
        return socket;
      }
    }
    why += std::strerror(errno);
    return {};
  }

  // Whether a non-blocking connect that answered `result` is through in time.
  static bool finish(int fd, int result, const Until& until) {
    if (result == 0) return true;
    if (errno != EINPROGRESS && errno != EAGAIN) return false;
    if (!ready(fd, POLLOUT, until)) {
      errno = ETIMEDOUT;
      return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    errno = error;
    return error == 0;
  }

  // FILDES: the open file itself goes over the local socket, so clamd
  // reads what was opened here, and needs no access to the user's folders.
  static bool hand_over(int socket, int file, const Until& until) {
    if (!send_all(socket, std::string_view("zFILDES\0", 8), until)) return false;
    char byte = 0;
    iovec one{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &one;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &file, sizeof file);
    for (;;) {
      if (::sendmsg(socket, &message, MSG_NOSIGNAL) == 1) return true;
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && ready(socket, POLLOUT, until)) continue;
      return false;
    }
  }

  // INSTREAM: the contents, in chunks each led by its length (4 bytes,
  // network order), ended by a chunk of none.
  static bool stream(int socket, int file, std::uint64_t size, const Until& until) {
    if (!send_all(socket, std::string_view("zINSTREAM\0", 10), until)) return false;
    std::string chunk(4 + 64 * 1024, '\0');
    std::uint64_t offset = 0;
    while (offset < size) {
      const ssize_t got =
          ::pread(file, chunk.data() + 4, chunk.size() - 4, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // shorter than it was: what is there is sent
      const std::uint32_t length = htonl(static_cast<std::uint32_t>(got));
      std::memcpy(chunk.data(), &length, 4);
      if (!send_all(socket, std::string_view(chunk.data(), 4 + static_cast<std::size_t>(got)),
                    until)) {
        return false;
      }
      offset += static_cast<std::uint64_t>(got);
    }
    return send_all(socket, std::string_view("\0\0\0\0", 4), until);
  }

  ClamdConf conf_;
  ScanBounds bounds_;
};

// A clamd.conf that cannot be used: every question is answered that clamd
// cannot be reached, and why, so that it is said (once) as any clamd out of
// reach is, not passed over in silence.
class OutOfReach final : public Scanner {
 public:
  explicit OutOfReach(std::string why) : why_(std::move(why)) {}
  std::string name() const override { return "ClamAV"; }
  std::string version() override { return {}; }
  ScanAnswer scan(const Place&, const std::atomic<bool>*) override {
    return {ScanAnswer::Kind::unreachable, why_, 0, false};
  }

 private:
  std::string why_;
};

// A clamd.conf is small; a FIFO or a device in its place is not read.
// Nothing, with `why` empty, when there is none.
std::optional<std::string> read_conf(const std::string& path, std::string& why) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) why = std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) {
    why = "it is not a regular file";
    return std::nullopt;
  }
  if (info.st_size > (1 << 20)) {
    why = "it is too large for a clamd.conf";
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t got = ::read(file.get(), text.data() + done, text.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  text.resize(done);
  return text;
}

}  // namespace

std::optional<std::uint64_t> clamd_size(std::string_view text) {
  text = trimmed(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t unit = 1;
  switch (text.back()) {
    case 'k':
    case 'K':
      unit = 1u << 10;
      break;
    case 'm':
    case 'M':
      unit = 1u << 20;
      break;
    case 'g':
    case 'G':
      unit = 1u << 30;
      break;
    default:
      break;
  }
  if (unit != 1) text.remove_suffix(1);
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::uint64_t value = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(digit - '0');
  }
  return value * unit;
}

ClamdConf parse_clamd_conf(std::string_view text) {
  ClamdConf conf;
  bool example = false;
  std::string tcp_port;
  std::vector<std::string> tcp_addresses;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = trimmed(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto space = line.find_first_of(" \t");
    const std::string_view key = line.substr(0, space);
    const std::string_view value =
        space == std::string_view::npos ? std::string_view() : trimmed(line.substr(space));
    // The example file as shipped: clamd will not start on it.
    if (same_key(key, "Example")) example = true;
    if (same_key(key, "LocalSocket")) {
      conf.local_socket = value;
    } else if (same_key(key, "TCPSocket")) {
      tcp_port = value;
    } else if (same_key(key, "TCPAddr")) {
      tcp_addresses.emplace_back(value);
    } else if (const bool file = same_key(key, "MaxFileSize"), scan = same_key(key, "MaxScanSize"),
               stream = same_key(key, "StreamMaxLength");
               file || scan || stream) {
      if (const auto size = clamd_size(value)) {
        (file ? conf.max_file : scan ? conf.max_scan : conf.max_stream) = *size;
      }
    }
  }
  const auto port = clamd_size(tcp_port);
  if (port && *port > 0 && *port < 65536 &&
      tcp_port.find_first_not_of("0123456789") == std::string::npos) {
    // Without TCPAddr clamd listens on every address, loopback among them.
    if (tcp_addresses.empty()) tcp_addresses.emplace_back("127.0.0.1");
    for (const auto& address : tcp_addresses) {
      if (const std::string here = loopback(address); !here.empty()) {
        conf.tcp_host = here;
        conf.tcp_port = static_cast<std::uint16_t>(*port);
        break;
      }
    }
  }
  if (example) {
    ClamdConf refused;
    refused.unusable = "it is the example as shipped, which clamd refuses";
    return refused;
  }
  if (conf.local_socket.empty() && conf.tcp_port == 0) {
    conf.unusable = tcp_port.empty() ? "it names neither a LocalSocket nor a TCPSocket"
                                     : "it names no LocalSocket, and no TCPSocket on this "
                                       "machine's loopback";
  }
  return conf;
}

std::unique_ptr<Scanner> clamd_scanner(const ClamdConf& conf, const ScanBounds& bounds) {
  if (conf.local_socket.empty() && conf.tcp_port == 0) return nullptr;
  return std::make_unique<Clamd>(conf, bounds);
}

std::unique_ptr<Scanner> system_scanner(const ScanBounds& bounds) {
  // Another clamd than the system's, for a user who runs one of their own.
  const char* named = std::getenv("TOVREL_CLAMD_CONF");
  const std::string path =
      named != nullptr && *named != '\0' ? std::string(named) : "/etc/clamav/clamd.conf";
  // No clamd.conf: no clamd, and nothing to say. One that is there but
  // cannot be used is a scanner out of reach, said as one.
  std::string why;
  const auto text = read_conf(path, why);
  if (!text && why.empty()) return nullptr;
  const ClamdConf conf = text ? parse_clamd_conf(*text) : ClamdConf{};
  if (!text || !conf.unusable.empty()) {
    return std::make_unique<OutOfReach>(path + ": " + (text ? conf.unusable : why));
  }
  return clamd_scanner(conf, bounds);
}

}  // namespace tovrel::platform
