#pragma once

#include <sys/stat.h>

#include <chrono>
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

// Whether nobody has the file open for writing now. Where the system can
// keep writers out (a lease), they are kept out until `fd` is closed. True
// where it cannot tell; the checks after the copy still hold.
bool writers_gone(int fd);

// Tells when files that were being written may have been let go, many at a
// time: close-write events where the system has them, else a look now and
// then at each.
class WriterWatch {
 public:
  WriterWatch();
  ~WriterWatch();
  WriterWatch(const WriterWatch&) = delete;
  WriterWatch& operator=(const WriterWatch&) = delete;

  // A descriptor that becomes readable with news, or -1.
  int fd() const { return fd_; }
  // How long to wait for news before looking at the files again anyway:
  // nullopt, wait for the descriptor alone.
  std::optional<std::chrono::milliseconds> interval() const;
  // Watches the open file `file`; the key its news comes under (files that
  // are one file share a key).
  int add(int file);
  void remove(int key);
  // The keys with news since the last call; those looked at now and then
  // come every time.
  std::vector<int> news();

 private:
  int fd_ = -1;
  std::unordered_map<int, int> uses_;  // key -> how many files it stands for
  int next_key_ = -1;                  // keys of files looked at now and then are negative
};

timespec accessed(const struct stat& info);
timespec modified(const struct stat& info);
timespec changed_at(const struct stat& info);
// When the entry `name` of the folder `folder` was made, where the system
// keeps that.
std::optional<timespec> born(int folder, const std::string& name);

}  // namespace tovrel::platform
