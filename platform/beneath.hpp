#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tovrel::platform {

struct Place;

// A folder found once by its path and held from then on: what lies below it
// is reached through it, through real folders only (never through a link,
// never above it), whatever its path leads to by then. A path only says
// where a file was when the system spoke.
class Folder {
 public:
  // The folder at `path`, links in `path` itself followed (found once, now);
  // or why there is none.
  static Result<std::shared_ptr<const Folder>> open(const std::string& path);
  // The folder at `place`, reached beneath its held folder through real
  // folders only (ENOENT where the way leads through a link, or to no folder).
  static Result<std::shared_ptr<const Folder>> open_below(const Place& place);
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Where it was found, as the user names it.
  const std::string& path() const { return path_; }
  // The system's descriptor (POSIX) or handle (Windows).
  std::intptr_t handle() const { return handle_; }
  // Its file id (inode number), and the id of the file system it is on.
  std::uint64_t id() const { return id_; }
  std::uint64_t device() const { return device_; }
  // Whether it has been removed since it was found.
  bool removed() const;
  // When it last changed (what it holds, or its name or place): nanoseconds
  // of the real-time clock; 0 when the system does not say.
  std::int64_t changed() const;
  // Whether its path, as given when it was found (links in it followed
  // now), still leads to it: not when it was moved, removed or replaced.
  bool still_at_its_path() const;

 private:
  Folder(std::intptr_t handle, std::string path, std::uint64_t id, std::uint64_t device)
      : handle_(handle), path_(std::move(path)), id_(id), device_(device) {}

  std::intptr_t handle_;
  std::string path_;
  std::uint64_t id_;
  std::uint64_t device_;
};

// An entry below a held folder: the folder, and the path below it, names
// parted by '/' ("a/b/setup.sh"; empty for the folder itself). Without a
// folder, `relative` is the whole path of an entry that cannot be reached.
struct Place {
  std::shared_ptr<const Folder> root;
  std::string relative;

  // As the user knows it: the folder's path and the path below it.
  std::string path() const;
  // The entry's own name, the last component.
  std::string name() const;
};

// What an entry is: the file system it is on, its id there, and its size;
// and whether it is a file, a link, or another kind of entry.
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t id = 0;
  std::uint64_t size = 0;
  enum class Kind { file, link, other } kind = Kind::file;
  bool operator==(const Identity&) const = default;
};

// Reads the regular file at `place` from its start, handing each piece to
// `take` for as long as it answers true; what it is, or why it could not be
// read (EINVAL: it is not a regular file, which is not opened: a FIFO would
// hang).
using Take = std::function<bool(std::string_view piece)>;
Result<Identity> read_beneath(const Place& place, const Take& take);
// The same, and for a link (never followed) its target is what `take` is
// handed, and its size: a link is known by where it leads. Any other entry
// (a FIFO, a socket) is known by its identity alone, with nothing read.
Result<Identity> read_entry_beneath(const Place& place, const Take& take);

// What the entry at `place` is, links not followed; nothing is opened.
Result<Identity> identity_beneath(const Place& place);

// When the entry at `place` was made, and when it last changed (its
// contents, mode or names), in nanoseconds of the real-time clock, links not
// followed; `born` none where the system or its file system does not keep
// it.
struct EntryTimes {
  std::optional<std::int64_t> born;
  std::int64_t changed = 0;
};
Result<EntryTimes> times_beneath(const Place& place);

// Gives the regular file `name` in `into` the permission bits `mode` (read,
// write and execute; never set-user-id, set-group-id or sticky), if it
// is still the file `identity` (by its id; by its size alone where it is on
// another file system, a copy of it). Where the system has no such bits
// (Windows), nothing is done. Nothing else is opened: not a link, a FIFO or
// a device (ENOENT: something else has the name now).
Status give_mode(const Folder& into, const std::string& name, const Identity& identity,
                 std::uint32_t mode);

// A regular file open for reading, as look_into_beneath hands it over.
struct Contents {
  std::uint64_t size = 0;
  bool executable = false;  // an execute bit is set (POSIX systems)
  // Up to `length` bytes from `offset`: fewer at the end of the file, none
  // after an error.
  std::function<std::string(std::uint64_t offset, std::size_t length)> read;
};
// Opens the regular file at `place` for reading and hands it to `look`;
// what it is, or why not (EINVAL: it is not a regular file). Nothing else is
// opened: not a link, a FIFO (which would hang) or a device (which may act
// on an open). On Windows a file still being written is read all the same.
Result<Identity> look_into_beneath(const Place& place,
                                   const std::function<void(const Contents&)>& look);

// When the entry at `place` last changed (nanoseconds of the real-time
// clock), if it lies directly in `folder` (its own folder, reached now
// through real folders, is that one); nullopt otherwise.
std::optional<std::int64_t> changed_in(const Place& place, const Folder& folder);

// The place of `path` below `root`, when `path` is below it.
std::optional<Place> place_below(const std::shared_ptr<const Folder>& root,
                                 const std::string& path);

// The place of `path` in its own folder, that folder found by its path now:
// for a path that lies below no held folder.
Result<Place> place_of(const std::string& path);

// What `path` really is now, links followed; or why that cannot be told
// (ENOENT: it is not there).
Result<std::string> real_path(const std::string& path);

// Where `path` lies below the folder at `folder`, both taken as they really
// are now (links followed; `path` need not exist yet): the path below it,
// or nullopt when it is not below it.
std::optional<std::string> path_below(const std::string& folder, const std::string& path);
// Whether `path`, as it really is now, is the folder at `folder` or lies
// below it.
bool leads_into(const std::string& path, const std::string& folder);

}  // namespace tovrel::platform
