#pragma once

// A waited-for file on POSIX systems, as the waiter finds it and hands it to
// a task's step, and what the copy lane asks of it again.

#include <sys/stat.h>

#include <string>

#include "platform/beneath.hpp"
#include "platform/fd.hpp"
#include "platform/move_posix.hpp"

namespace tovrel::platform {

struct FoundFile {
  UniqueFd folder;      // the folder that holds it
  std::string entry;    // its name there
  struct stat info {};  // what the entry is, links not followed
  int error = 0;        // why it could not be found; 0 when it was
  // A regular file, opened (non-blocking, no link followed) once nobody
  // writes it, and its status then.
  UniqueFd file;
  struct stat opened {};
  // `file` keeps writers out (a read lease) until it is closed.
  bool leased = false;
};

// The entry at `place`, found now beneath its held folder through real
// folders: ENOENT in `error` when its held folder is no longer at its path
// (what it holds is not to be touched), or the way leads elsewhere.
FoundFile find(const Place& place);

inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

inline bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Written to since `before` (its change time moves on a rename, and is not
// compared here).
inline bool written(const struct stat& before, const struct stat& after) {
  return !same_file(before, after) || before.st_size != after.st_size ||
         !same_time(modified(before), modified(after));
}

inline bool unchanged(const struct stat& before, const struct stat& after) {
  return !written(before, after) && same_time(changed_at(before), changed_at(after));
}

}  // namespace tovrel::platform
