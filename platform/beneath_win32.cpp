#include "platform/beneath_win32.hpp"

#include <cerrno>
#include <vector>

#include "platform/win32.hpp"

namespace tovrel::platform {

namespace {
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
    path.resize(length + 1);
  }
  // The \\?\ prefix stays: it lets a path be longer than MAX_PATH.
  return path;
}
}  // namespace

std::shared_ptr<const Folder> Folder::open(const std::string& path, int& error) {
  HANDLE handle = ::CreateFileW(widen(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = errno_from(::GetLastError());
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    error = ENOTDIR;
    ::CloseHandle(handle);
    return nullptr;
  }
  error = 0;
  const std::uint64_t id =
      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return std::shared_ptr<const Folder>(
      new Folder(reinterpret_cast<std::intptr_t>(handle), path, id, info.dwVolumeSerialNumber));
}

Folder::~Folder() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

bool Folder::removed() const {
  FILE_STANDARD_INFO info{};
  return !::GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(handle_), FileStandardInfo, &info,
                                         sizeof info) ||
         info.DeletePending || info.NumberOfLinks == 0;
}

std::wstring current_path(const Folder& folder) {
  return final_path(reinterpret_cast<HANDLE>(folder.handle()));
}

std::optional<std::string> real_path(const std::string& path) {
  HANDLE handle = ::CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  std::wstring found = final_path(handle);
  ::CloseHandle(handle);
  if (found.empty()) return std::nullopt;
  if (found.starts_with(L"\\\\?\\")) found.erase(0, 4);
  return narrow(found);
}

std::optional<Identity> read_beneath(const Place& place,
                                     const std::function<void(std::string_view)>& take) {
  Chain way;
  if (way.open(place, false) != 0) return std::nullopt;
  HANDLE file = ::CreateFileW(way.path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  std::optional<Identity> identity;
  if (::GetFileInformationByHandle(file, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
    std::vector<char> buffer(1 << 16);
    DWORD got = 0;
    while (::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
           got > 0) {
      take(std::string_view(buffer.data(), got));
    }
    identity =
        Identity{info.dwVolumeSerialNumber,
                 (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                 (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow};
  }
  ::CloseHandle(file);
  return identity;
}

Chain::~Chain() {
  for (HANDLE handle : held_) ::CloseHandle(handle);
}

int Chain::open(const Place& place, bool to_entry) {
  path_ = current_path(*place.root);
  if (path_.empty()) return ENOENT;
  const std::wstring below = widen(place.relative);
  std::size_t from = 0;
  while (from < below.size()) {
    const std::size_t end = std::min(below.find_first_of(L"/\\", from), below.size());
    const std::wstring name = below.substr(from, end - from);
    if (name.empty() || name == L"." || name == L"..") return ENOENT;
    path_ += L'\\';
    path_ += name;
    const bool last = end == below.size();
    if (last && !to_entry) return 0;
    // Held without leave to delete: neither renamed nor removed, nor
    // replaced by a junction, while the operation runs.
    HANDLE handle = ::CreateFileW(
        path_.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const int error = errno_from(::GetLastError());
      return error == ENOTDIR ? ENOENT : error;
    }
    held_.push_back(handle);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) return errno_from(::GetLastError());
    const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (!folder) return ENOENT;
    from = end + 1;
  }
  return 0;
}

}  // namespace tovrel::platform
