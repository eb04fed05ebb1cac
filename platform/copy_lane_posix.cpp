// The copy on POSIX systems, once the lane's waiter finds the file whole:
// contents, permission bits, timestamps and extended attributes into a file
// that has no name (or a hidden one) until it is whole; then the source is
// deleted, if it is still the very file copied. A link is recreated as a link.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "platform/attributes.hpp"
#include "platform/beneath_posix.hpp"
#include "platform/copy_lane_task.hpp"
#include "platform/fd.hpp"
#include "platform/move_posix.hpp"
#include "platform/whole_file_posix.hpp"
#include "platform/writers_posix.hpp"

namespace tovrel::platform {

namespace {

// Copied this much at a time, so that a stop ends a large copy at once.
constexpr long long kChunk = 8LL << 20;

MoveResult move_failed(int error, std::string detail = {}) {
  return Error{error, std::move(detail)};
}

// ECANCELED when stopped; EAGAIN when a writer waits on the source's lease
// (`leased`) to open it.
Status copy_contents(int source, int target, bool leased, const std::atomic<bool>& stop) {
  std::vector<char> buffer;
  for (;;) {
    if (stop) return Error{ECANCELED, {}};
    if (leased && writer_waits(source)) return Error{EAGAIN, {}};
    if (buffer.empty()) {
      const auto copied = kernel_copy(source, target, kChunk);
      if (copied) {
        if (*copied == 0) return {};
        continue;
      }
      if (copied.error() == EINTR) continue;
      if (copied.error() != ENOTSUP) return copied.failure();
      // The kernel cannot copy between these two: by hand, from wherever it stopped.
      buffer.resize(1 << 17);
    }
    const ssize_t got = ::read(source, buffer.data(), buffer.size());
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put =
          ::write(target, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      done += put;
    }
  }
}

// A name of the lane's own, which nothing else uses: what is made under it
// replaces nothing, and a clash (one in four billion) fails that one move.
std::string private_name(const char* what) {
  return ".tovrel-" + std::string(what) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::random_device{}());
}

Status rename_free(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  const Status renamed = rename_no_replace(from_dir, from, to_dir, to);
  if (renamed.error() != EINVAL && renamed.error() != ENOSYS) return renamed;
  struct stat existing {};
  if (::fstatat(to_dir, to.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return Error{EEXIST, {}};
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return last_error();
  return {};
}

// Deletes the entry `entry` of `folder` only if it is the file `copied`,
// unwritten since: it is first taken aside under a private name, so that
// what is deleted is what was copied, never whatever has its name by then.
// `leased`: the copy's source, open under a read lease, or -1. Why not:
// EAGAIN when a writer waits on that lease (it is let in once the lease
// goes, and would write into a file deleted under it).
Status remove_exactly(int folder, const std::string& entry, const struct stat& copied, int leased) {
  const std::string aside = private_name("moving");
  if (const Status taken = rename_free(folder, entry, folder, aside); !taken) {
    return Error{vanished_or(taken.error()), {}};
  }
  // Asked once the name is gone: a writer that comes later cannot find it.
  const bool writer = leased >= 0 && writer_waits(leased);
  struct stat taken {};
  if (!writer && ::fstatat(folder, aside.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 &&
      !written(copied, taken)) {
    if (::unlinkat(folder, aside.c_str(), 0) != 0) return last_error();
    return {};
  }
  // Another file had taken its name, it was written meanwhile, or a writer
  // waits for it: it goes back.
  if (!rename_free(folder, aside, folder, entry)) {
    return Error{EBUSY, "the file that had taken its name is now '" + aside + "' beside it"};
  }
  if (writer) return Error{EAGAIN, {}};
  return Error{EBUSY, "it changed while it was being copied; it was left where it is"};
}

// The file the copy is written into: without a name until it is whole
// where the system can make one, else under a name of its own in the lane's
// own folder, beside no held file.
struct Target {
  UniqueFd file;
  std::string partial;  // its name in `unfinished` while it has one
  UniqueFd unfinished;
  int folder = -1;

  ~Target() {
    if (!unfinished) return;
    if (!partial.empty()) ::unlinkat(unfinished.get(), partial.c_str(), 0);
    // Left only while another copy is under way in it (ENOTEMPTY).
    ::unlinkat(folder, CopyLane::kUnfinished, AT_REMOVEDIR);
  }
  Status make(int into) {
    folder = into;
    if (auto unnamed = create_unnamed(into)) {
      file = std::move(*unnamed);
      return {};
    }
    const std::string name = private_name("copying");
    // Twice: another copy's end may remove the folder between its making
    // and the file's.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (::mkdirat(into, CopyLane::kUnfinished, 0700) != 0 && errno != EEXIST) {
        return last_error();
      }
      // A folder, not a link to one elsewhere.
      unfinished.reset(
          ::openat(into, CopyLane::kUnfinished, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!unfinished) return last_error();
      file.reset(::openat(unfinished.get(), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (file) break;
      if (errno != ENOENT || attempt == 1) return last_error();
    }
    partial = name;
    return {};
  }
  // Why not, when not (EEXIST: the name is taken).
  Status publish(const std::string& name) {
    if (partial.empty()) return link_unnamed(file.get(), folder, name);
    const Status renamed = rename_free(unfinished.get(), partial, folder, name);
    if (renamed) partial.clear();
    return renamed;
  }
};

// The place found again, at this moment: it must still lead to the folder
// the file was found in (`folder`, as fstat gave it), and to the file
// (`file`, as the waiter found it), so that nothing is deleted from a
// folder that has left. Why not: ENOENT, or why it cannot be told now.
Status found_again(const Place& place, const struct stat& folder, const struct stat& file,
                   FoundFile& now) {
  now = find(place);
  if (now.error != 0) return Error{out_of_descriptors(now.error) ? now.error : ENOENT, {}};
  struct stat is {};
  const bool same =
      ::fstat(now.folder.get(), &is) == 0 && same_file(folder, is) && same_file(now.info, file);
  if (!same) return Error{ENOENT, {}};
  return {};
}

// What a failure to delete the source says: a file gone meanwhile is said so.
MoveResult not_removed(const Status& removed) {
  if (removed.error() == ENOENT) return move_failed(ENOENT, kGoneMeanwhile);
  return removed.failure();
}

// Links are small: recreated under the first free name, and the source goes.
MoveResult copy_link(const Place& place, const Folder& into, const CopyLane::Names& names,
                     const FoundFile& found, std::string& name) {
  const struct stat& info = found.info;
  std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
  const ssize_t length =
      ::readlinkat(found.folder.get(), found.entry.c_str(), target.data(), target.size());
  if (length < 0) return move_failed(errno);
  if (static_cast<std::size_t>(length) >= target.size()) return move_failed(ENAMETOOLONG);
  target[static_cast<std::size_t>(length)] = '\0';
  const int folder = static_cast<int>(into.handle());
  for (int n = 0; !(name = names(n)).empty(); ++n) {
    if (::symlinkat(target.data(), folder, name.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return move_failed(errno);
    }
    const timespec times[2] = {accessed(info), modified(info)};
    ::utimensat(folder, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    struct stat held {};
    FoundFile now;
    Status removed = ::fstat(found.folder.get(), &held) == 0 ? found_again(place, held, info, now)
                                                             : Status(last_error());
    if (removed) removed = remove_exactly(now.folder.get(), now.entry, info, -1);
    if (!removed) {
      ::unlinkat(folder, name.c_str(), 0);
      return not_removed(removed);
    }
    return Moved::moved;
  }
  return Moved::taken;
}

// The regular file open in `source` (`opened`, as it was opened), found in
// the folder `folder`: copied, given its first free name, and deleted.
// `leased`: `source` keeps writers out (a read lease) until it is closed.
MoveResult copy_file(const Place& place, const Folder& into, const CopyLane::Names& names,
                     const struct stat& folder, int source, const struct stat& opened, bool leased,
                     const std::atomic<bool>& stop, std::string& name) {
  Target target;
  if (const Status made = target.make(static_cast<int>(into.handle())); !made) {
    return made.failure();
  }
  const timespec times[2] = {accessed(opened), modified(opened)};
  Status copied = copy_contents(source, target.file.get(), leased, stop);
  // Where it came from goes with it.
  if (copied) copy_attributes(source, target.file.get());
  if (copied && (::fchmod(target.file.get(), opened.st_mode & 07777) != 0 ||
                 ::futimens(target.file.get(), times) != 0 || ::fsync(target.file.get()) != 0)) {
    copied = last_error();
  }
  if (!copied) return copied.failure();
  // A copy of all of it, or it waits for its writer again.
  struct stat after {};
  if (::fstat(source, &after) != 0 || !unchanged(opened, after)) return move_failed(EAGAIN);
  if (leased && writer_waits(source)) return move_failed(EAGAIN);
  for (int n = 0;; ++n) {
    name = names(n);
    if (name.empty()) return Moved::taken;
    const Status published = target.publish(name);
    if (published) break;
    if (published.error() != EEXIST) return published.failure();
  }
  FoundFile now;
  Status removed = found_again(place, folder, opened, now);
  if (removed) removed = remove_exactly(now.folder.get(), now.entry, after, leased ? source : -1);
  if (!removed) {
    ::unlinkat(static_cast<int>(into.handle()), name.c_str(), 0);
    return not_removed(removed);
  }
  return Moved::moved;
}

}  // namespace

CopyTask::Next CopyTask::whole(FoundFile& found) {
  std::string name;
  if (!S_ISREG(found.info.st_mode)) {
    if (!S_ISLNK(found.info.st_mode)) {
      end(move_failed(EXDEV, "only files and links can be moved to another file system"), {});
      return Next::done;
    }
    const MoveResult result = copy_link(file(), *into_, names_, found, name);
    if (!result && out_of_descriptors(result.error())) return Next::starved;
    end(result, name);
    return Next::done;
  }
  // Its folder is found again before the source goes: one descriptor fewer
  // meanwhile, for a lane short of them.
  struct stat folder {};
  if (::fstat(found.folder.get(), &folder) != 0) {
    end(last_error(), {});
    return Next::done;
  }
  found.folder.reset();
  const MoveResult result = copy_file(file(), *into_, names_, folder, found.file.get(),
                                      found.opened, found.leased, stop_flag(), name);
  // Written to during the copy: its copy is gone, and it waits again.
  if (!result && result.error() == EAGAIN) return Next::wait;
  if (!result && out_of_descriptors(result.error())) return Next::starved;
  end(result, name);
  return Next::done;
}

}  // namespace tovrel::platform
