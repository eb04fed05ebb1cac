#pragma once

#include <sys/types.h>

#include <string>

namespace tovrel::test {

// A real clamd of the test's own, in `dir`, with a database of one
// signature made here: the MD5 and size of `sample`, named
// "Tovrel.Test.Sample" (clamd reports it as "Tovrel.Test.Sample.UNOFFICIAL").
// Files over `max_file` bytes are passed over by it; `more` is added to its
// clamd.conf as it is (lines, each with its newline).
class Clamd {
 public:
  Clamd(const std::string& dir, const std::string& sample, const std::string& max_file = "1M",
        const std::string& more = "");
  ~Clamd();
  Clamd(const Clamd&) = delete;
  Clamd& operator=(const Clamd&) = delete;

  // Starts it, and waits until it takes calls on its socket: whether it does.
  bool start();
  // Ends it at once, as a crash would.
  void kill();

  // Its clamd.conf, for TOVREL_CLAMD_CONF.
  const std::string& conf() const { return conf_; }
  const std::string& socket() const { return socket_; }
  static constexpr const char* kFinding = "Tovrel.Test.Sample.UNOFFICIAL";

 private:
  std::string dir_;
  std::string conf_;
  std::string socket_;
  pid_t pid_ = -1;
};

// Whether a local socket at `path` takes a call now.
bool takes_calls(const std::string& path);

}  // namespace tovrel::test
