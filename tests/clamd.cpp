/*
 * Runs a private clamd for a test. The constructor only writes what the daemon needs, a signature
 * database and a configuration, and start() launches it and polls its socket until a connection
 * succeeds. Both start() and the destructor go through kill(), so an object never has two daemons
 * at once.
 */
#include "clamd.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "desktop.hpp"
#include "platform/fd.hpp"
#include "support.hpp"

namespace tovrel::test {

using namespace std::chrono_literals;

bool takes_calls(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too: the zeroed address must keep a final null byte. On
  // Linux the field has 108 bytes, so 107 is the longest path that passes.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return socket &&
         ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

Clamd::Clamd(const std::string& dir, const std::string& sample, const std::string& max_file,
             const std::string& more)
    : dir_(dir), conf_(dir + "/clamd.conf"), socket_(dir + "/clamd.sock") {
  make_dirs(dir_ + "/db");
  write_file(dir_ + "/sample", sample);
  const auto [status, md5] = run_capture({"md5sum", dir_ + "/sample"}, {{"PATH", "/usr/bin:/bin"}});
  if (status != 0 || md5.size() < 32) throw std::runtime_error("md5sum failed");
  // md5sum prints the 32 hex digits first and the file name after them, so only the digits are
  // kept. A sample of 5 bytes gives the digits, then ":5:Tovrel.Test.Sample".
  write_file(dir_ + "/db/one.hdb",
             md5.substr(0, 32) + ":" + std::to_string(sample.size()) + ":Tovrel.Test.Sample\n");
  write_file(conf_, "LocalSocket " + socket_ + "\nDatabaseDirectory " + dir_ +
                        "/db\nForeground yes\nMaxFileSize " + max_file + "\nStreamMaxLength " +
                        max_file + "\nMaxThreads 4\n" + more);
}

Clamd::~Clamd() { kill(); }

bool Clamd::start() {
  // The old daemon and its socket file go first, so that a call that succeeds below can only have
  // reached the new one.
  kill();
  ::unlink(socket_.c_str());
  pid_ = spawn({"/usr/sbin/clamd", "-c", conf_}, {{"PATH", "/usr/bin:/bin"}}, dir_ + "/clamd.log");
  // Its database is one line: it is ready in a moment, but a loaded
  // machine may take a while to start it.
  return wait_until([&] { return takes_calls(socket_); }, 60s);
}

void Clamd::kill() {
  // With -1, ::kill would signal every process it may, so nothing is done unless a child is
  // running.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // The PID may be given to another process once it is reaped; forgetting it makes a second call,
  // such as the destructor's, do nothing.
  pid_ = -1;
}

}  // namespace tovrel::test
