#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "platform/beneath.hpp"

namespace tovrel::platform {

// The folders on the way from a held folder to an entry below it, each
// opened as itself (a junction or link is refused) and held so that none
// can be renamed or removed while it is held: what Windows has for opening
// beneath a folder through real folders only. Operations then name the
// entry by its full path, which the held folders keep leading to it.
class Chain {
 public:
  Chain() = default;
  ~Chain();
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // Opens the way to `place`: to its folder, and to the entry itself too
  // when `to_entry`; or why not (ENOENT where the way is gone or leads
  // through a link).
  Status open(const Place& place, bool to_entry);
  // The entry's full path, as Windows takes it.
  const std::wstring& path() const { return path_; }

 private:
  std::vector<HANDLE> held_;
  std::wstring path_;
};

// The regular file at `place`, open for reading and shared with its writer,
// reached through real folders only; or why not (EINVAL: it is anything
// else, a link, a folder or a device, and is closed unread). The caller
// closes it.
struct OpenFile {
  HANDLE handle;
  Identity identity;
};
Result<OpenFile> open_file_beneath(const Place& place);

// Where the held folder is now, as Windows names it.
std::wstring current_path(const Folder& folder);

}  // namespace tovrel::platform
