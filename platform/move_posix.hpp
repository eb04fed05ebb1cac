#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tovrel::platform {

// What the POSIX move needs of one system in particular.

// Renames the entry `from` in the folder `from_dir` to `to` in `to_dir`
// without ever replacing an entry there: 0, or the system's error number
// (EEXIST when taken; EINVAL or ENOSYS when there is no such rename).
int rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to);
// Copies what is left of `source` into `target` inside the kernel, at most
// `most` bytes: how many, or -1 with errno set; nullopt when it cannot be
// done here (copy by hand then).
std::optional<long long> kernel_copy(int source, int target, long long most);
// A file to write a copy into, in the folder `folder`, that has no name
// until link_unnamed() gives it one: -1 with errno set where the system or
// the file system cannot make one.
int create_unnamed(int folder);
// Gives the unnamed file `file` the name `name` in `folder`: 0, or the
// system's error number (EEXIST when taken).
int link_unnamed(int file, int folder, const std::string& name);

// Whether anybody has the file open for writing now. Where the system can
// keep writers out (a lease), `gone` keeps them out until `fd` is closed.
// `unknown`: the system cannot tell for this file (no lease for it: a file
// of another user's, or a file system without leases, or a system without
// them at all); only a file quiet for a while may be taken as written.
enum class Writers { gone, writing, unknown };
Writers writers_of(int fd);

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
    int key;
    bool closed;  // a writer closed it
  };
  // What came since the last call.
  std::vector<News> news();

 private:
  int fd_ = -1;
  std::unordered_map<int, int> uses_;  // key -> how many files it stands for
};

timespec accessed(const struct stat& info);
timespec modified(const struct stat& info);
timespec changed_at(const struct stat& info);
// When the entry `name` of the folder `folder` was made, where the system
// keeps that.
std::optional<timespec> born(int folder, const std::string& name);

}  // namespace tovrel::platform
