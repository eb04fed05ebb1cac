/*
 * Gives tests a private desktop and the means to question it. Desktop starts Xvfb, then a session
 * bus, then dunst, and environment() hands what each one reported to the programs started after
 * it. The queries run command-line tools through run_capture(), which returns their status and
 * output; history() passes that output to the JSON reader and turns it into notifications.
 * Processes are kept in starting order and stopped in reverse.
 */
#include "desktop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

#include "support_posix.hpp"

namespace tovrel::test {

namespace {

// A recursive descent reader whose only state is the position at_: each function starts there and
// leaves it just past what it took. Malformed text ends in fail(), which throws with that
// position.
class JsonReader {
 public:
  // Only a reference is kept, so the text must outlive the reader.
  explicit JsonReader(const std::string& text) : text_(text) {}

  Json document() {
    Json value = read_value();
    skip_space();
    if (at_ != text_.size()) fail("text after the value");
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("JSON: " + what + " at " + std::to_string(at_));
  }
  void skip_space() {
    while (at_ < text_.size() &&
           std::string_view(" \t\r\n").find(text_[at_]) != std::string::npos) {
      ++at_;
    }
  }
  // Skips space before it looks, so the callers need not; past the end it throws rather than
  // return a character.
  char peek() {
    skip_space();
    if (at_ >= text_.size()) fail("unexpected end");
    return text_[at_];
  }
  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++at_;
  }

  Json read_value() {
    Json value;
    const char c = peek();
    if (c == '{') {
      value.kind = Json::Kind::object;
      ++at_;
      // An empty object is settled before the loop, because the loop demands a name each time
      // round. That also makes a comma before the closing brace an error.
      if (peek() == '}') return ++at_, value;
      for (;;) {
        std::string key = read_string();
        expect(':');
        // One name and one value are added in each round, which keeps names[i] and values[i] a
        // pair. A repeated name is kept twice, and a lookup finds the first.
        value.names.push_back(std::move(key));
        value.values.push_back(read_value());
        if (peek() == '}') return ++at_, value;
        expect(',');
      }
    }
    if (c == '[') {
      value.kind = Json::Kind::array;
      ++at_;
      if (peek() == ']') return ++at_, value;
      for (;;) {
        value.items.push_back(read_value());
        if (peek() == ']') return ++at_, value;
        expect(',');
      }
    }
    if (c == '"') {
      value.kind = Json::Kind::string;
      value.text = read_string();
      return value;
    }
    // What is left is a literal or a number, taken as written up to a delimiter. A number is
    // judged by its first character only and stays text; whoever uses it converts it.
    const std::size_t start = at_;
    while (at_ < text_.size() &&
           std::string_view(",]} \t\r\n").find(text_[at_]) == std::string::npos) {
      ++at_;
    }
    value.text = text_.substr(start, at_ - start);
    if (value.text == "true" || value.text == "false") {
      value.kind = Json::Kind::boolean;
    } else if (value.text == "null") {
      value.kind = Json::Kind::null;
    } else if (!value.text.empty() && (value.text[0] == '-' || std::isdigit(value.text[0]))) {
      value.kind = Json::Kind::number;
    } else {
      fail("unknown literal");
    }
    return value;
  }

  unsigned read_hex4() {
    if (at_ + 4 > text_.size()) fail("short \\u escape");
    const unsigned value = static_cast<unsigned>(std::stoul(text_.substr(at_, 4), nullptr, 16));
    at_ += 4;
    return value;
  }

  // Writes a code point in one to four bytes, six bits in each byte after the first: 0xE9 becomes
  // 0xC3 0xA9.
  static void append_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  std::string read_string() {
    expect('"');
    std::string out;
    for (;;) {
      if (at_ >= text_.size()) fail("unterminated string");
      // Read without peek(), since spaces within a string belong to it.
      const char c = text_[at_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) fail("unterminated escape");
      const char e = text_[at_++];
      // JSON has no \v escape, so 'v' is kept from the shared table of escapes.
      if (const char c = escaped_character(e); c != 0 && e != 'v') {
        out += c;
        continue;
      }
      switch (e) {
        case 'u': {
          unsigned code = read_hex4();
          // A code point over 0xFFFF comes as two escapes, a high and a low surrogate. D83D then
          // DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
          if (code >= 0xD800 && code < 0xDC00 && text_.compare(at_, 2, "\\u") == 0) {
            at_ += 2;
            code = 0x10000 + ((code - 0xD800) << 10) + (read_hex4() - 0xDC00);
          }
          append_utf8(out, code);
          break;
        }
        default:  // " \ /
          out += e;
      }
    }
  }

  const std::string& text_;
  std::size_t at_ = 0;
};

// `environment` as a child's whole environment.
std::vector<std::string> entries(const std::map<std::string, std::string>& environment) {
  std::vector<std::string> env;
  for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
  return env;
}

// Reads `fd` until a line end or its end, for at most `limit`.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  // The deadline is fixed once, so that a slow trickle of bytes cannot stretch the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    // When time runs out, what has come so far is returned; the callers take an empty line as a
    // failed start.
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return line;
    char c;
    // One byte at a time, so that nothing after the line end is taken from the descriptor.
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == '\n') return line;
    line += c;
  }
}

// The private session bus's configuration, shared with the benchmarks:
// no service folders, so that nothing of the machine's own starts on it.
std::string bus_config(const std::string& listen) {
  std::string config = read_file(TOVREL_SOURCE_DIR "/tests/session-bus.conf");
  // The file must hold the 8-character marker: without it find() gives npos and replace() throws
  // std::out_of_range.
  config.replace(config.find("@LISTEN@"), 8, listen);
  return config;
}

}  // namespace

const Json& Json::operator[](const std::string& key) const {
  // Static, so that the reference stays good after the return. Lookups can be chained through a
  // missing member: each gives this null value, whose text is empty.
  static const Json none;
  for (std::size_t at = 0; at < names.size(); ++at) {
    if (names[at] == key) return values[at];
  }
  return none;
}

Json parse_json(const std::string& text) { return JsonReader(text).document(); }

pid_t spawn(const std::vector<std::string>& argv,
            const std::map<std::string, std::string>& environment, const std::string& log,
            int pass_fd) {
  ChildStart how;
  how.argv = argv;
  how.environment = entries(environment);
  how.log = log;
  how.pass_fd = pass_fd;
  how.search_path = true;
  return start_child(how);
}

std::pair<int, std::string> run_capture(const std::vector<std::string>& argv,
                                        const std::map<std::string, std::string>& environment) {
  int out[2];
  // Close-on-exec keeps these ends out of other programs started meanwhile; a stray copy of the
  // write end would hold off the end of the output.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  ChildStart how;
  how.argv = argv;
  how.environment = entries(environment);
  how.out = out[1];
  how.search_path = true;
  pid_t pid = -1;
  try {
    pid = start_child(how);
  } catch (const std::runtime_error&) {
    ::close(out[0]);
    ::close(out[1]);
    throw;
  }
  ::close(out[1]);
  // The output is read to its end before the child is waited for: a child that fills the pipe
  // would block, and waiting for it first would never return. The end is only seen because this
  // process has closed its own write end.
  std::string output;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  return {wait_child(pid), output};
}

// Signal 0 only checks and delivers nothing. A failure other than ESRCH, such as EPERM for another
// user's process, still means that it exists.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

Desktop::Desktop(bool with_daemon) {
  const std::string home = dir_ / "home";
  make_dirs(home);
  // Taken before the display and the bus are known, so it names neither.
  const auto base = environment();

  // The display picks a free number itself and says which once it is ready.
  int display_pipe[2];
  if (::pipe(display_pipe) != 0) throw std::runtime_error("pipe failed");
  // spawn() makes the pipe's write end descriptor 3 in the child, the number that -displayfd is
  // given. This process then closes its own copy, so that the read below ends at once if Xvfb dies
  // instead of lasting the full 20 s.
  pids_.push_back(
      spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, base,
            dir_ / "xvfb.log", display_pipe[1]));
  ::close(display_pipe[1]);
  const std::string number = read_line(display_pipe[0], 20s);
  ::close(display_pipe[0]);
  if (number.empty())
    throw std::runtime_error("Xvfb did not start: " + read_file(dir_ / "xvfb.log"));
  display_ = ":" + number;

  write_file(dir_ / "bus.conf", bus_config("unix:path=" + (dir_ / "bus")));
  int bus_pipe[2];
  if (::pipe(bus_pipe) != 0) throw std::runtime_error("pipe failed");
  pids_.push_back(spawn({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf"), "--nofork",
                         "--nopidfile", "--print-address=3"},
                        base, dir_ / "bus.log", bus_pipe[1]));
  ::close(bus_pipe[1]);
  // From here on environment() carries the bus address as well as the display, which dunst and the
  // tools below need.
  bus_address_ = read_line(bus_pipe[0], 20s);
  ::close(bus_pipe[0]);
  if (bus_address_.empty()) {
    throw std::runtime_error("dbus-daemon did not start: " + read_file(dir_ / "bus.log"));
  }

  if (!with_daemon) return;
  // dunst's own look, with a history long enough for a whole test and every
  // notification kept apart; shared with the benchmarks.
  pids_.push_back(spawn({"dunst", "-config", TOVREL_SOURCE_DIR "/tests/dunstrc"}, environment(),
                        dir_ / "dunst.log"));
  // A running dunst is not yet a ready one: busctl succeeds only once somebody owns the
  // notification name on the bus.
  const bool ready = wait_until(
      [&] {
        return run_capture({"busctl", "--user", "status", "org.freedesktop.Notifications"},
                           environment())
                   .first == 0;
      },
      20s);
  if (!ready) throw std::runtime_error("dunst did not start: " + read_file(dir_ / "dunst.log"));
}

Desktop::~Desktop() {
  // Last started, first stopped: dunst goes before the bus and the display it uses.
  for (auto pid = pids_.rbegin(); pid != pids_.rend(); ++pid) stop(*pid);
}

void Desktop::stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  // A successful waitpid also reaps the child, so SIGKILL below is sent only while the PID is
  // still the child's own.
  const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
}

// Built anew on each call from what is known so far, so the constructor can use it halfway
// through.
std::map<std::string, std::string> Desktop::environment() const {
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", dir_ / "home"},
      {"LANG", "C.UTF-8"},
      {"XDG_RUNTIME_DIR", dir_.path()},
      {"XDG_CONFIG_HOME", dir_ / "home/.config"},
      {"XDG_CACHE_HOME", dir_ / "home/.cache"},
  };
  if (!display_.empty()) env["DISPLAY"] = display_;
  if (!bus_address_.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  return env;
}

std::vector<Notification> Desktop::history(std::size_t count) {
  std::vector<Notification> notifications;
  wait_until(
      [&] {
        // dunst's history holds only closed notifications, so whatever is shown is closed before
        // each reading.
        run_capture({"dunstctl", "close-all"}, environment());
        auto [status, text] = run_capture({"dunstctl", "history"}, environment());
        if (status != 0) return false;
        // Each round reads the whole history again; without this, a retry would list the earlier
        // ones twice.
        notifications.clear();
        const Json document = parse_json(text);
        // dunst prints an array within an array, and wraps each field in an object whose "data"
        // member is the value.
        for (const Json& entry : document["data"].items.at(0).items) {
          notifications.push_back({std::stol(entry["id"]["data"].text),
                                   entry["summary"]["data"].text, entry["body"]["data"].text,
                                   entry["message"]["data"].text, entry["appname"]["data"].text,
                                   entry["icon_path"]["data"].text,
                                   std::stoll(entry["timeout"]["data"].text)});
        }
        return notifications.size() >= count;
      },
      10s);
  // Ids rise as notifications arrive, so this puts the oldest first.
  std::sort(notifications.begin(), notifications.end(),
            [](const Notification& a, const Notification& b) { return a.id < b.id; });
  return notifications;
}

int Desktop::displayed() const {
  auto [status, text] = run_capture({"dunstctl", "count", "displayed"}, environment());
  // -1 tells a failed call from a daemon that shows nothing.
  return status == 0 ? std::stoi(text) : -1;
}

int Desktop::received() const {
  int total = 0;
  for (const char* which : {"displayed", "waiting", "history"}) {
    auto [status, text] = run_capture({"dunstctl", "count", which}, environment());
    // One failed count spoils the sum, so -1 is returned rather than a total that is too low.
    if (status != 0) return -1;
    total += std::stoi(text);
  }
  return total;
}

bool Desktop::screenshot(const std::string& path) const {
  // The whole screen is saved first, then trimmed of its plain border into `path`; +repage drops
  // the offset that trimming leaves in the picture. If the capture fails, `path` is not written.
  const std::string whole = dir_ / "root.png";
  return run_capture({"import", "-display", display_, "-window", "root", whole}, environment())
                 .first == 0 &&
         run_capture({"convert", whole, "-trim", "+repage", path}, environment()).first == 0;
}

}  // namespace tovrel::test
