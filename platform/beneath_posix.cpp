// Held folders on POSIX systems, and the walk through real folders that
// every one of them can do.

#include "platform/beneath_posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/beneath.hpp"
#include "platform/fd.hpp"
#include "platform/listing.hpp"
#include "platform/move_posix.hpp"

namespace tovrel::platform {

namespace {
#ifdef O_PATH
// O_PATH needs no read permission on the folder itself, just leave to search the way to it. A link
// at a step fails with ELOOP or ENOTDIR, the two errors that vanished_or turns into ENOENT.
constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
// Without O_PATH each step is opened for reading, so a folder that may be searched but not read
// stops the walk.
constexpr int kStepFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// The cast comes before the product, so the multiplication is done in 64 bits even where time_t is
// narrower. 2 s and 5 ns give 2000000005.
std::int64_t nanoseconds(const timespec& at) {
  return static_cast<std::int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec;
}
std::int64_t changed(const struct stat& info) { return nanoseconds(changed_at(info)); }
}  // namespace

// Links in `path` are followed, the last component included, as O_NOFOLLOW is not among the flags;
// open_below refuses them. Inode and device are read from the descriptor, so they describe the
// folder held even if the path leads elsewhere a moment later.
Result<std::shared_ptr<const Folder>> Folder::open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) return last_error();
  // release() hands the descriptor to the Folder, whose destructor closes it. On the early return
  // above it is still the UniqueFd's to close.
  return std::shared_ptr<const Folder>(new Folder(fd.release(), path,
                                                  static_cast<std::uint64_t>(info.st_ino),
                                                  static_cast<std::uint64_t>(info.st_dev)));
}

// Opened with O_RDONLY, unlike the steps of the walk: a descriptor made with O_PATH cannot be used
// to list the folder.
Result<std::shared_ptr<const Folder>> Folder::open_below(const Place& place) {
  auto fd = open_beneath(place, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return Error{vanished_or(fd.error()), {}};
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return last_error();
  return std::shared_ptr<const Folder>(new Folder(fd->release(), place.path(),
                                                  static_cast<std::uint64_t>(info.st_ino),
                                                  static_cast<std::uint64_t>(info.st_dev)));
}

Folder::~Folder() { ::close(static_cast<int>(handle_)); }

// An open descriptor keeps a deleted folder's inode alive, but with a link count of zero. A folder
// that was merely renamed keeps its links and is not reported here; still_at_its_path tells that
// case. A failed fstat counts as removed.
bool Folder::removed() const {
  struct stat held {};
  return ::fstat(static_cast<int>(handle_), &held) != 0 || held.st_nlink == 0;
}

std::int64_t Folder::changed() const {
  struct stat held {};
  // The qualified name is needed: inside the class, plain `changed` would find this method. A
  // failed fstat gives 0, which compares as older than any time after 1970.
  return ::fstat(static_cast<int>(handle_), &held) == 0 ? platform::changed(held) : 0;
}

// Looks the path up afresh, following links as Folder::open does, and compares both numbers, since
// an inode number is unique on its own device only. The held descriptor keeps the inode from being
// reused, so a match means the same folder.
bool Folder::still_at_its_path() const {
  struct stat now {};
  return ::stat(path_.c_str(), &now) == 0 && S_ISDIR(now.st_mode) &&
         static_cast<std::uint64_t>(now.st_ino) == id_ &&
         static_cast<std::uint64_t>(now.st_dev) == device_;
}

// Gives the entry's change time only if the folder that holds it is `folder` itself. If the path
// now runs through another folder of the same name, inode or device differs and the answer is
// empty, as it is when the entry is gone.
std::optional<std::int64_t> changed_in(const Place& place, const Folder& folder) {
  const auto parent = open_parent_beneath(place);
  // Filled twice: with the parent's status, then with the entry's. The parent has to be compared
  // before the last call overwrites it, so the order of the tests matters.
  struct stat info {};
  if (!parent || ::fstat(parent->folder.get(), &info) != 0 ||
      static_cast<std::uint64_t>(info.st_ino) != folder.id() ||
      static_cast<std::uint64_t>(info.st_dev) != folder.device() ||
      ::fstatat(parent->folder.get(), parent->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return changed(info);
}

// Asks by name in the parent and does not open the entry, so a FIFO or a device is left
// undisturbed and an unreadable file can still be identified. For a link the size is the length of
// its target. Folders count as `other`.
Result<Identity> identity_beneath(const Place& place) {
  const auto parent = open_parent_beneath(place);
  if (!parent) return parent.failure();
  struct stat info {};
  if (::fstatat(parent->folder.get(), parent->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return last_error();
  }
  const auto kind = S_ISREG(info.st_mode)   ? Identity::Kind::file
                    : S_ISLNK(info.st_mode) ? Identity::Kind::link
                                            : Identity::Kind::other;
  return Identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                  static_cast<std::uint64_t>(info.st_size), kind};
}

Result<EntryTimes> times_beneath(const Place& place) {
  const auto parent = open_parent_beneath(place);
  if (!parent) return parent.failure();
  struct stat info {};
  if (::fstatat(parent->folder.get(), parent->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return last_error();
  }
  EntryTimes times;
  times.changed = changed(info);
  // `born` keeps its default where no birth time is to be had; that is not an error.
  if (const auto birth = born(parent->folder.get(), parent->name)) times.born = nanoseconds(*birth);
  return times;
}

// Sets the permission bits of `name` if it is still the file that `identity` describes. The check
// and the fchmod use one descriptor, so the file that was compared is the one changed, even if the
// name is given to another in between. A link there fails the open with ELOOP and is reported as
// ENOENT.
Status give_mode(const Folder& into, const std::string& name, const Identity& identity,
                 std::uint32_t mode) {
  // Non-blocking: should the name be a FIFO by now, the open returns.
  UniqueFd file(::openat(static_cast<int>(into.handle()), name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0) return Error{errno == ELOOP ? ENOENT : errno, {}};
  // Inode numbers mean nothing across devices, so on another device the size alone decides. With a
  // record of device 5, inode 77, size 4096: inode 78 on device 5 is refused, while any regular
  // file of 4096 bytes on device 9 passes.
  const bool copied = static_cast<std::uint64_t>(info.st_dev) != identity.device;
  const bool same = S_ISREG(info.st_mode) &&
                    static_cast<std::uint64_t>(info.st_size) == identity.size &&
                    (copied || static_cast<std::uint64_t>(info.st_ino) == identity.id);
  if (!same) return Error{ENOENT, "another file has its name now"};
  // Never set-user-id and the like: the bits come from a record that may
  // have been edited, and a download has no need of them.
  if (::fchmod(file.get(), static_cast<mode_t>(mode & 0777)) != 0) return last_error();
  return {};
}

// Follows links, so a link to a folder gives that folder's inode. The device is not part of the
// answer: two results are comparable only within one file system.
std::optional<std::uint64_t> folder_inode(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_ino);
}

Result<std::string> real_path(const std::string& path) {
  // With a null buffer realpath allocates the result itself, whatever its length, so it has to be
  // copied and then freed.
  char* found = ::realpath(path.c_str(), nullptr);
  if (found == nullptr) return last_error();
  std::string resolved = found;
  std::free(found);
  return resolved;
}

// A folder's change time moves whenever what is in it does, and so does
// its modification time; a rename or a move moves its change time alone. So
// a folder is new when it was born since, where the system keeps a birth
// time, or when it changed but was not written since: moved in (or its mode
// changed). (Its entries are looked at one by one when it is listed in turn.)
void mark_fresh(int folder, std::vector<DirEntry>& entries, std::int64_t since) {
  // If the folder's own change time is before `since`, the entries are left as they came. The test
  // lets an equal time through, as the entry tests do. The struct is then reused for each entry.
  struct stat info {};
  if (::fstat(folder, &info) != 0 || changed(info) < since) return;
  for (DirEntry& entry : entries) {
    // An entry that vanished after the listing is skipped and keeps the mark it had.
    if (::fstatat(folder, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(info.st_mode)) {
      entry.fresh = changed(info) >= since;
      continue;
    }
    // With `since` at 100, a folder changed at 150 and written at 80 was moved in and is fresh.
    // One changed and written at 150 but born at 50 merely had its contents altered, so it is not.
    const auto birth = born(folder, entry.name);
    entry.fresh = (birth && nanoseconds(*birth) >= since) ||
                  (changed(info) >= since && nanoseconds(modified(info)) < since);
  }
}

// Hands the file to `take` in pieces of up to 64 KiB: 150000 bytes typically come as 65536, 65536
// and 18928. An empty file makes no call. When `take` returns false the reading stops, and the
// identity is still returned. Its size is that from before the reading, not a count of the bytes
// handed over.
Result<Identity> read_beneath(const Place& place, const Take& take) {
  const auto file = open_beneath(place, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!file) return file.failure();
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) return last_error();
  if (!S_ISREG(info.st_mode)) return Error{EINVAL, "not a regular file"};
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(file->get(), buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (!take(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) break;
  }
  return Identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                  static_cast<std::uint64_t>(info.st_size)};
}

// Status by name, open, then status by descriptor: the entry is returned only if both name the
// same inode on the same device. `info` comes from the descriptor, so it describes what the caller
// will read.
Result<RegularFile> open_file_beneath(const Place& place) {
  const auto parent = open_parent_beneath(place);
  if (!parent) return parent.failure();
  const int folder = parent->folder.get();
  const char* name = parent->name.c_str();
  struct stat entry {};
  if (::fstatat(folder, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  // Looked at before it is opened: opening a device may act on it.
  if (!S_ISREG(entry.st_mode)) return Error{EINVAL, "not a regular file"};
  // Non-blocking: should the name become a FIFO meanwhile, the open returns.
  RegularFile file;
  file.fd.reset(::openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file.fd || ::fstat(file.fd.get(), &file.info) != 0) return last_error();
  if (!S_ISREG(file.info.st_mode) || file.info.st_ino != entry.st_ino ||
      file.info.st_dev != entry.st_dev) {
    return Error{ENOENT, {}};
  }
  return file;
}

Result<Identity> look_into_beneath(const Place& place,
                                   const std::function<void(const Contents&)>& look) {
  const auto opened = open_file_beneath(place);
  if (!opened) return opened.failure();
  const struct stat& info = opened->info;
  const int fd = opened->fd.get();
  Contents contents;
  contents.size = static_cast<std::uint64_t>(info.st_size);
  contents.executable = (info.st_mode & 0111) != 0;
  // The descriptor is borrowed from `opened`, so `read` works only while `look` runs; a copy kept
  // longer would use a closed descriptor. pread takes its own offset, so pieces may be read in any
  // order. From a file of 1000 bytes, read(900, 200) gives 100 bytes and read(2000, 10) none.
  contents.read = [fd](std::uint64_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    std::size_t got = 0;
    while (got < length) {
      const ssize_t part =
          ::pread(fd, bytes.data() + got, length - got, static_cast<off_t>(offset + got));
      if (part < 0 && errno == EINTR) continue;
      if (part <= 0) break;
      got += static_cast<std::size_t>(part);
    }
    bytes.resize(got);
    return bytes;
  };
  look(contents);
  return Identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                  contents.size};
}

Result<Identity> read_entry_beneath(const Place& place, const Take& take) {
  const auto parent = open_parent_beneath(place);
  if (!parent) return parent.failure();
  const int folder = parent->folder.get();
  const char* name = parent->name.c_str();
  struct stat info {};
  if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  // read_beneath walks to the place again and checks the kind itself, so a file swapped for
  // something else by now is refused there.
  if (S_ISREG(info.st_mode)) return read_beneath(place, take);
  if (!S_ISLNK(info.st_mode)) {
    return Identity{static_cast<std::uint64_t>(info.st_dev),
                    static_cast<std::uint64_t>(info.st_ino), 0, Identity::Kind::other};
  }
  // One byte more than the link's stated length, because readlinkat cuts a long target silently: a
  // full buffer means it may be cut. A size of 11 gives 12 bytes, and a target replaced by a
  // longer one fills them and is refused. Some file systems state 0, hence the 255.
  std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
  const ssize_t length = ::readlinkat(folder, name, target.data(), target.size());
  if (length < 0) return last_error();
  if (static_cast<std::size_t>(length) >= target.size()) return Error{ENAMETOOLONG, {}};
  take(std::string_view(target.data(), static_cast<std::size_t>(length)));
  return Identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                  static_cast<std::uint64_t>(length), Identity::Kind::link};
}

namespace {
Result<UniqueFd> opened(int fd) {
  if (fd < 0) return last_error();
  return UniqueFd(fd);
}
}  // namespace

// For "a/b/c" it opens a from `root`, b from a, and then c from b with the caller's `flags`; the
// steps before the last use kStepFlags. `root` stays the caller's and is not closed here.
Result<UniqueFd> open_beneath_by_steps(int root, const std::string& relative, int flags) {
  // An empty path means `root` itself, opened anew so that the caller gets a descriptor of its own
  // to close.
  if (relative.empty()) return opened(::openat(root, ".", flags | O_CLOEXEC));
  UniqueFd at;
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', from);
    // When no slash is left, the count is npos and the rest of the string is the name. A leading,
    // doubled or trailing slash yields an empty name, which is refused below.
    const std::string name =
        relative.substr(from, slash == std::string::npos ? slash : slash - from);
    // Only names come from a listing; anything else would lead elsewhere.
    if (name.empty() || name == "." || name == "..") return Error{ENOENT, {}};
    const int folder = at ? at.get() : root;
    if (slash == std::string::npos) {
      return opened(::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    }
    UniqueFd next(::openat(folder, name.c_str(), kStepFlags));
    if (!next) return last_error();
    // The old folder is replaced only after the next one was opened through it.
    at = std::move(next);
    from = slash + 1;
  }
}

// Splits at the last slash: "a/b/c" gives the folder "a/b" and the name "c", while "c" gives ""
// and "c", so the parent is `root` itself. The entry need not exist; only its folder is opened.
Result<ParentFolder> open_parent_beneath(int root, const std::string& relative) {
  const std::size_t slash = relative.rfind('/');
  std::string name = relative.substr(slash == std::string::npos ? 0 : slash + 1);
  if (name.empty() || name == "." || name == "..") return Error{ENOENT, {}};
  // The folder part, as relative as the path: "" for a name at the top.
  auto folder = open_beneath(
      root, slash == std::string::npos ? std::string() : relative.substr(0, slash), kStepFlags);
  if (!folder) return folder.failure();
  return ParentFolder{std::move(*folder), std::move(name)};
}

}  // namespace tovrel::platform
