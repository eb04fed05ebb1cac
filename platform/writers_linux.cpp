// Who writes a file, on Linux: a read lease keeps writers out while it is
// held, and inotify tells when a writer closes a file.

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "platform/writers_posix.hpp"

namespace tovrel::platform {

// A read lease can be had only while nobody has the file open for writing,
// and while it is held a writer's open waits for us. Its break notice comes
// as SIGIO, whose default action would end the program: it is ignored by
// whoever takes a lease (the copy simply finishes, which ends the lease).
Writers writers_of(int fd) {
  ::signal(SIGIO, SIG_IGN);
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return Writers::gone;
  // EAGAIN: a writer has it open. Anything else (EACCES for a file of
  // another user's, EINVAL where the file system has no leases): no answer.
  return errno == EAGAIN ? Writers::writing : Writers::unknown;
}

// A lease being broken reads as none: the kernel has told its holder to let
// go, and the writer's open waits until it does. A writer whose open got as
// far as counting itself but not yet to the lease shows when the lease is
// taken again. Either way the lease goes now, not once the caller has put
// away what it made (closing a large copy takes a while).
bool writer_waits(int fd) {
  if (::fcntl(fd, F_GETLEASE) != F_UNLCK && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return false;
  ::fcntl(fd, F_SETLEASE, F_UNLCK);
  return true;
}

// Every close of a file opened for writing is an event; so are its removal
// and its rename, after which it is looked at again too.
constexpr std::uint32_t kWriterEvents = IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF;

WriterWatch::WriterWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

WriterWatch::~WriterWatch() {
  if (fd_ >= 0) ::close(fd_);
}

int WriterWatch::add(int file) {
  if (fd_ < 0) return -1;
  // By the open file itself, whatever its name is by now; the watch stays
  // on the file once the descriptor is closed.
  const std::string path = "/proc/self/fd/" + std::to_string(file);
  const int key = ::inotify_add_watch(fd_, path.c_str(), kWriterEvents);
  if (key >= 0) ++uses_[key];
  return key;
}

void WriterWatch::remove(int key) {
  auto found = uses_.find(key);
  if (found == uses_.end() || --found->second > 0) return;
  uses_.erase(found);
  ::inotify_rm_watch(fd_, key);
}

std::vector<WriterWatch::News> WriterWatch::news() {
  std::vector<News> news;
  alignas(inotify_event) std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t length = fd_ >= 0 ? ::read(fd_, buffer.data(), buffer.size()) : -1;
    if (length <= 0) {
      if (length < 0 && errno == EINTR) continue;
      return news;
    }
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      if (uses_.contains(event->wd)) {
        news.push_back(News{event->wd, (event->mask & IN_CLOSE_WRITE) != 0});
      } else if ((event->mask & IN_Q_OVERFLOW) != 0) {
        // The queue was full (fs.inotify.max_queued_events): a close may be
        // among what was dropped, and a file waiting for news alone would
        // wait for ever. Every file is looked at again instead.
        news.push_back(News{kEveryFile, false});
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace tovrel::platform
