#pragma once

#include <unordered_map>
#include <vector>

namespace tovrel::platform {

// Who writes a file, on POSIX systems: what the copy lane and the wait for a
// whole file ask of each system.

// Whether anybody has the file open for writing now. Where the system can
// keep writers out (a lease), `gone` keeps them out until `fd` is closed.
// `unknown`: the system cannot tell for this file (no lease for it: a file
// of another user's, or a file system without leases, or a system without
// them at all); only a file quiet for a while may be taken as written. A
// lease's break notice (SIGIO) never ends the program.
enum class Writers { gone, writing, unknown };
Writers writers_of(int fd);

// Whether a writer waits to open the file whose lease `fd` took (writers_of
// said `gone`): it came after the lease, so the file must still be there for
// it. When it does, the lease is let go at once and the writer let in. Never
// where there are no leases.
bool writer_waits(int fd);

// Tells when files that were being written may have been let go, many at a
// time, by the file itself (no descriptor is kept): close-write events
// where the system has them. A file it cannot watch is to be looked at now
// and then instead.
class WriterWatch {
 public:
  WriterWatch();
  ~WriterWatch();
  WriterWatch(const WriterWatch&) = delete;
  WriterWatch& operator=(const WriterWatch&) = delete;

  // A descriptor that becomes readable with news, or -1.
  int fd() const { return fd_; }
  // Whether it tells when a writer closes a file (else a file is only ever
  // looked at now and then).
  bool sees_closes() const { return fd_ >= 0; }
  // Watches the open file `file`, until remove(): the key its news comes
  // under (files that are one file share a key), or -1 when it cannot be
  // watched.
  int add(int file);
  void remove(int key);
  struct News {
    int key;      // kEveryFile: the system dropped news, so any file may have some
    bool closed;  // a writer closed it
  };
  static constexpr int kEveryFile = -1;
  // What came since the last call.
  std::vector<News> news();

 private:
  int fd_ = -1;
  std::unordered_map<int, int> uses_;  // key -> how many files it stands for
};

}  // namespace tovrel::platform
