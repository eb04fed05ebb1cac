#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support.hpp"

namespace tovrel::test {

// Enough of JSON to read what dunstctl prints.
struct Json {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  std::string text;  // a string's value, or a number or literal as written
  std::vector<Json> items;
  // An object's members: names[i] names values[i]. (A vector of pairs would
  // need Json complete where it is declared.)
  std::vector<std::string> names;
  std::vector<Json> values;

  // The member called `key`; a null value when there is none.
  const Json& operator[](const std::string& key) const;
};
Json parse_json(const std::string& text);  // throws std::runtime_error when malformed

// A program started with exactly `environment`, its output appended to `log`;
// `pass_fd`, when given, becomes its descriptor 3.
pid_t spawn(const std::vector<std::string>& argv,
            const std::map<std::string, std::string>& environment, const std::string& log,
            int pass_fd = -1);
// Runs `argv` to its end; its exit status and standard output (what it
// writes on standard error is dropped).
std::pair<int, std::string> run_capture(const std::vector<std::string>& argv,
                                        const std::map<std::string, std::string>& environment);

// What a notification daemon received, as dunst keeps it.
struct Notification {
  long id = 0;
  std::string summary;
  std::string body;        // as it came over the bus
  std::string message;     // the markup dunst draws: its format filled in
  std::string appname;     // whose it says it is
  std::string icon;        // the icon's file, as dunst found it by its name; empty for none
  long long timeout = -1;  // in microseconds: 0 stays until it is dismissed
};

// A desktop of its own: an Xvfb display, a private D-Bus session bus and,
// unless told otherwise, the dunst notification daemon on them. Everything it
// starts is ended by PID when it goes.
class Desktop {
 public:
  explicit Desktop(bool with_daemon = true);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // What a program needs to reach this desktop (and nothing of the real one).
  std::map<std::string, std::string> environment() const;
  const std::string& bus_address() const { return bus_address_; }
  const std::vector<pid_t>& pids() const { return pids_; }

  // Closes what is shown and returns the daemon's history, oldest first,
  // once it holds `count` notifications (or whatever it holds when 10 s pass).
  std::vector<Notification> history(std::size_t count);
  // How many notifications the daemon shows now.
  int displayed() const;
  // How many it has received so far: shown, waiting to be, and closed.
  int received() const;
  // The display's root window, cut down to what is drawn on it, as PNG.
  bool screenshot(const std::string& path) const;

 private:
  void stop(pid_t pid);

  TempDir dir_;
  std::string display_;
  std::string bus_address_;
  std::vector<pid_t> pids_;
};

// Whether process `pid` still exists (a zombie counts).
bool process_exists(pid_t pid);

}  // namespace tovrel::test
