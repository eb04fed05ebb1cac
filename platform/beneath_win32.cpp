/*
 * Reaches entries below a held folder by full path, as the calls used here take paths rather than
 * a folder and a name. An operation on an entry first lets a Chain build that path and check that
 * each folder on the way is a real one, then opens the entry, queries the handle and closes it,
 * with the Chain still alive. Folders are told apart by volume serial number and file index, taken
 * when they are opened. Handles are raw, so each way out has to close them, and an error code is
 * saved before a later call can replace it.
 */
#include "platform/beneath_win32.hpp"

#include <cerrno>
#include <vector>

#include "platform/listing.hpp"
#include "platform/win32.hpp"

namespace tovrel::platform {

namespace {
// The path the system has for an open handle, with links resolved. On failure it is empty, and the
// reason is left in GetLastError for the caller.
std::wstring final_path(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    // When the buffer is too small, the call returns the size it needs, terminator included; on
    // success it returns the length without it. A path of 300 characters returns 301 at first, the
    // buffer grows to 302, and the second call returns 300, to which the string is cut. The loop
    // covers a path that grew between the calls.
    path.resize(length + 1);
  }
  // The \\?\ prefix stays: it lets a path be longer than MAX_PATH.
  return path;
}
}  // namespace

namespace {
// A folder opened for listing, with what tells it apart from any other.
struct OpenFolder {
  HANDLE handle;
  std::uint64_t id;
  std::uint64_t device;
};

// Follows a link at the end of `path`, as FILE_FLAG_OPEN_REPARSE_POINT is not given; a caller that
// must not follow one checks the way first. Sharing everything, delete included, lets others go on
// using, renaming or removing the folder while it is held. The caller owns the handle returned.
Result<OpenFolder> open_folder(const std::wstring& path) {
  // Windows opens a folder only with FILE_FLAG_BACKUP_SEMANTICS.
  HANDLE handle = ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_windows_error();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::CloseHandle(handle);
    return Error{ENOTDIR, {}};
  }
  // The index comes in two halves: high 1 and low 2 make 4294967298. The cast has to come before
  // the shift, since shifting a 32-bit value by 32 is undefined.
  return OpenFolder{handle,
                    (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                    info.dwVolumeSerialNumber};
}
}  // namespace

Result<std::shared_ptr<const Folder>> Folder::open(const std::string& path) {
  const auto opened = open_folder(widen(path));
  if (!opened) return opened.failure();
  return std::shared_ptr<const Folder>(new Folder(reinterpret_cast<std::intptr_t>(opened->handle),
                                                  path, opened->id, opened->device));
}

// `true` makes the Chain open the last component too, so a link there is refused before
// open_folder, which would follow it, gets the path. The Folder keeps a handle of its own; those
// of the Chain are closed on return.
Result<std::shared_ptr<const Folder>> Folder::open_below(const Place& place) {
  Chain way;
  if (const auto opened = way.open(place, true); !opened) return opened.failure();
  // Opened while the way is held: it leads there through real folders.
  const auto opened = open_folder(way.path());
  if (!opened) return opened.failure();
  return std::shared_ptr<const Folder>(new Folder(reinterpret_cast<std::intptr_t>(opened->handle),
                                                  place.path(), opened->id, opened->device));
}

Folder::~Folder() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

// While a handle is open a deleted folder may linger, so a pending deletion counts as removed
// already. So does a query that fails.
bool Folder::removed() const {
  FILE_STANDARD_INFO info{};
  return !::GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(handle_), FileStandardInfo, &info,
                                         sizeof info) ||
         info.DeletePending || info.NumberOfLinks == 0;
}

// A failed query gives 0, the same answer as on POSIX systems.
std::int64_t Folder::changed() const {
  FILE_BASIC_INFO info{};
  if (!::GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(handle_), FileBasicInfo, &info,
                                      sizeof info)) {
    return 0;
  }
  // From 100 ns since 1601 to ns since 1970.
  return (info.ChangeTime.QuadPart - 116444736000000000LL) * 100;
}

// Opens the path a second time, which the sharing of the held handle allows, and compares what it
// finds there. Id and device were copied into the struct, so they can be compared after the handle
// is closed.
bool Folder::still_at_its_path() const {
  const auto opened = open_folder(widen(path_));
  if (!opened) return false;
  ::CloseHandle(opened->handle);
  return opened->id == id_ && opened->device == device_;
}

// The Chain checks the way but leaves the entry itself unopened. The folder part of the path is
// then opened and compared with `folder`, so an entry that now lies in another folder gives no
// time.
std::optional<std::int64_t> changed_in(const Place& place, const Folder& folder) {
  Chain way;
  if (!way.open(place, false)) return std::nullopt;
  const std::wstring& path = way.path();
  // Cuts off the entry's name: `C:\a\b` leaves `C:\a`.
  const auto cut = path.find_last_of(L"\\/");
  if (cut == std::wstring::npos) return std::nullopt;
  const auto parent = open_folder(path.substr(0, cut));
  if (!parent) return std::nullopt;
  ::CloseHandle(parent->handle);
  if (parent->id != folder.id() || parent->device != folder.device()) return std::nullopt;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, so the time is the link's own and not its
  // target's; with FILE_FLAG_BACKUP_SEMANTICS a folder can be opened the same way.
  HANDLE entry = ::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (entry == INVALID_HANDLE_VALUE) return std::nullopt;
  FILE_BASIC_INFO info{};
  const bool known = ::GetFileInformationByHandleEx(entry, FileBasicInfo, &info, sizeof info);
  ::CloseHandle(entry);
  if (!known) return std::nullopt;
  return (info.ChangeTime.QuadPart - 116444736000000000LL) * 100;
}

// Reading attributes is all the access asked for, so the contents are not touched and a file that
// others are writing can still be identified.
Result<Identity> identity_beneath(const Place& place) {
  Chain way;
  if (const auto opened = way.open(place, false); !opened) return opened.failure();
  HANDLE entry =
      ::CreateFileW(way.path().c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (entry == INVALID_HANDLE_VALUE) return last_windows_error();
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(entry, &info);
  // Taken before CloseHandle, which may set an error code of its own. It means something only when
  // `known` is false.
  const DWORD failed = ::GetLastError();
  ::CloseHandle(entry);
  if (!known) return windows_error(failed);
  // The reparse attribute is tested first, because a junction or a link to a folder carries the
  // directory attribute as well and would otherwise be taken for a folder.
  const auto kind =
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? Identity::Kind::link
      : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? Identity::Kind::other
                                                                  : Identity::Kind::file;
  return Identity{info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                  (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow, kind};
}

// Both times are read through one handle, so they belong to the same entry. A link is opened as
// itself and gives its own times.
Result<EntryTimes> times_beneath(const Place& place) {
  Chain way;
  if (const auto opened = way.open(place, false); !opened) return opened.failure();
  HANDLE entry =
      ::CreateFileW(way.path().c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (entry == INVALID_HANDLE_VALUE) return last_windows_error();
  FILE_BASIC_INFO info{};
  const bool known = ::GetFileInformationByHandleEx(entry, FileBasicInfo, &info, sizeof info);
  const DWORD failed = ::GetLastError();
  ::CloseHandle(entry);
  if (!known) return windows_error(failed);
  // From 100 ns since 1601 to nanoseconds since 1970. A rename keeps the
  // creation time, as a birth time is kept.
  const auto unix_ns = [](LARGE_INTEGER at) { return (at.QuadPart - 116444736000000000LL) * 100; };
  return EntryTimes{unix_ns(info.CreationTime), unix_ns(info.ChangeTime)};
}

std::optional<std::uint64_t> folder_inode(const std::string& path) {
  // An access of 0 is enough to query a folder's information and does not require leave to list
  // it. Links are followed, so a link to a folder gives that folder's index.
  HANDLE folder =
      ::CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(folder, &info) &&
                     (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  ::CloseHandle(folder);
  if (!known) return std::nullopt;
  return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// Asked of the handle, not taken from the path the folder was opened by: after a rename this gives
// the new name. Empty when the system cannot tell.
std::wstring current_path(const Folder& folder) {
  return final_path(reinterpret_cast<HANDLE>(folder.handle()));
}

Result<std::string> real_path(const std::string& path) {
  // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so links are followed and the handle is that of
  // the final target, whose path is then asked for.
  HANDLE handle = ::CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_windows_error();
  std::wstring found = final_path(handle);
  const DWORD failed = ::GetLastError();
  ::CloseHandle(handle);
  if (found.empty()) return windows_error(failed);
  if (found.starts_with(L"\\\\?\\")) found.erase(0, 4);
  return narrow(found);
}

namespace {
// Shared by read_beneath and read_entry_beneath; `links` says whether a link is handed over or
// refused.
Result<Identity> read_entry(const Place& place, const Take& take, bool links) {
  Chain way;
  if (const auto opened = way.open(place, false); !opened) return opened.failure();
  // Shared for reading only: opening fails while another has the file open for writing, and nobody
  // can open it for writing until the handle is closed.
  HANDLE file =
      ::CreateFileW(way.path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_windows_error();
  BY_HANDLE_FILE_INFORMATION info{};
  // Starts as the refusal, and the branches replace it once they succeed. A folder, a link when
  // `links` is false, and a link whose data cannot be had all keep it, and every branch meets at
  // the one CloseHandle.
  Result<Identity> identity = Error{EINVAL, "not a regular file"};
  if (!::GetFileInformationByHandle(file, &info)) {
    identity = last_windows_error();
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A link is known by its reparse data: where it leads.
    std::vector<char> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    // `take` gets the reparse data as the system stores it, not a readable path, and the
    // identity's size is the length of that data. The buffer has the largest size such data can
    // have, so one call is enough.
    if (links && ::DeviceIoControl(file, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                                   static_cast<DWORD>(data.size()), &got, nullptr)) {
      take(std::string_view(data.data(), got));
      identity =
          Identity{info.dwVolumeSerialNumber,
                   (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                   got, Identity::Kind::link};
    }
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    std::vector<char> buffer(1 << 16);
    DWORD got = 0;
    // The end of the file is a successful read of 0 bytes, so `take` is not called for it, nor at
    // all for an empty file. It runs last in the condition and ends the loop by returning false.
    while (::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
           got > 0 && take(std::string_view(buffer.data(), got))) {
    }
    identity =
        Identity{info.dwVolumeSerialNumber,
                 (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                 (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow};
  }
  ::CloseHandle(file);
  return identity;
}
}  // namespace

Result<OpenFile> open_file_beneath(const Place& place) {
  Chain way;
  if (const auto opened = way.open(place, false); !opened) return opened.failure();
  // Shared with its writer: a file still being written is read as it is.
  HANDLE file = ::CreateFileW(way.path().c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // Saved at once, because GetFileAttributesW below may replace it. EINVAL is given only when
    // access was denied and the name is a folder; a file that may not be read keeps its own error.
    const DWORD failed = ::GetLastError();
    // A folder opened as a file is refused as if access were denied.
    const DWORD attributes = ::GetFileAttributesW(way.path().c_str());
    if (failed == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Error{EINVAL, "not a regular file"};
    }
    return windows_error(failed);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) {
    const DWORD failed = ::GetLastError();
    ::CloseHandle(file);
    return windows_error(failed);
  }
  // A link was opened as itself, so its attribute shows here. The file type rules out what is not
  // on a disk, such as a pipe or a console.
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      ::GetFileType(file) != FILE_TYPE_DISK) {
    ::CloseHandle(file);
    return Error{EINVAL, "not a regular file"};
  }
  // The handle passes to the caller, which has to close it, as look_into_beneath does.
  return OpenFile{
      file, Identity{info.dwVolumeSerialNumber,
                     (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                     (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow}};
}

Result<Identity> look_into_beneath(const Place& place,
                                   const std::function<void(const Contents&)>& look) {
  const auto opened = open_file_beneath(place);
  if (!opened) return opened.failure();
  const HANDLE file = opened->handle;
  Contents contents;
  contents.size = opened->identity.size;
  // The handle is captured by value and closed right after `look` returns, so `read` must not be
  // kept beyond that call. Near the end of the file the string is cut to what was there, and past
  // it the string is empty.
  contents.read = [file](std::uint64_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    std::size_t got = 0;
    while (got < length) {
      // The handle is a synchronous one; the structure just tells ReadFile where to start, so
      // reads do not depend on one another. An offset of 4294967301 is split into a high part of 1
      // and a low part of 5.
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(offset + got);
      at.OffsetHigh = static_cast<DWORD>((offset + got) >> 32);
      DWORD part = 0;
      if (!::ReadFile(file, bytes.data() + got, static_cast<DWORD>(length - got), &part, &at) ||
          part == 0) {
        break;
      }
      got += part;
    }
    bytes.resize(got);
    return bytes;
  };
  look(contents);
  ::CloseHandle(file);
  return opened->identity;
}

Result<Identity> read_beneath(const Place& place, const Take& take) {
  return read_entry(place, take, false);
}

// Differs from read_beneath in accepting links; a folder is refused with EINVAL by both.
Result<Identity> read_entry_beneath(const Place& place, const Take& take) {
  return read_entry(place, take, true);
}

Chain::~Chain() {
  for (HANDLE handle : held_) ::CloseHandle(handle);
}

// Adds the components of `place.relative` to the held folder's present path one at a time. For
// "a/b" it opens and checks a; b is only added to the path, unless `to_entry` has it opened and
// checked as a folder too. An empty relative path leaves the held folder's own path.
Status Chain::open(const Place& place, bool to_entry) {
  path_ = current_path(*place.root);
  if (path_.empty()) return Error{ENOENT, {}};
  const std::wstring below = widen(place.relative);
  std::size_t from = 0;
  while (from < below.size()) {
    // Without a further separator find_first_of gives npos, which std::min turns into the end of
    // the string.
    const std::size_t end = std::min(below.find_first_of(L"/\\", from), below.size());
    const std::wstring name = below.substr(from, end - from);
    if (name.empty() || name == L"." || name == L"..") return Error{ENOENT, {}};
    path_ += L'\\';
    path_ += name;
    const bool last = end == below.size();
    if (last && !to_entry) return {};
    // Held without leave to delete: neither renamed nor removed, nor
    // replaced by a junction, while the operation runs.
    HANDLE handle = ::CreateFileW(
        path_.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const int error = errno_from(::GetLastError());
      return Error{error == ENOTDIR ? ENOENT : error, {}};
    }
    // Stored before the checks below, so that the destructor closes it whichever way the function
    // returns.
    held_.push_back(handle);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) return last_windows_error();
    // A junction has both attributes, so being a directory is not enough to count as a real
    // folder.
    const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (!folder) return Error{ENOENT, {}};
    from = end + 1;
  }
  return {};
}

// A file's permissions here are its access list, which a move keeps.
Status give_mode(const Folder&, const std::string&, const Identity&, std::uint32_t) { return {}; }

}  // namespace tovrel::platform
