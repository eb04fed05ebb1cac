// Windows backend: ReadDirectoryChangesW on the root, recursive, names what
// changed; the shared tree index, read again in those folders, says what is
// new (the reading and pairing of renames by file id that the polling
// monitor uses, tested on Linux). When the system's buffer overflowed or it
// asks for a fresh listing, the whole tree is read again, so nothing is lost.

#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/path_names.hpp"
#include "platform/thread_name.hpp"
#include "platform/win32.hpp"
#include "watch/monitor.hpp"
#include "watch/reread_monitor.hpp"
#include "watch/tree_index.hpp"

namespace tovrel::watch {
namespace {

// A backend is the system's side of the watch: it speaks the platform's terms.
using namespace platform;

// Hands reports on with Windows' separator below the root (the index joins
// names with '/', which every Windows call takes too).
class WindowsPaths final : public EventHandler {
 public:
  WindowsPaths(EventHandler& inner, std::string root) : inner_(inner), root_(std::move(root)) {}
  void on_created(const std::string& path, bool is_directory) override {
    inner_.on_created(native(path), is_directory);
  }
  void on_moved(const std::string& source, const std::string& destination,
                bool is_directory) override {
    inner_.on_moved(native(source), native(destination), is_directory);
  }
  void on_deleted(const std::string& path, bool is_directory) override {
    inner_.on_deleted(native(path), is_directory);
  }
  void on_watch_state(WatchState state, const std::string& path, int error) override {
    inner_.on_watch_state(state, native(path), error);
  }

 private:
  std::string native(std::string path) const {
    if (path.starts_with(root_)) std::replace(path.begin() + root_.size(), path.end(), '/', '\\');
    return path;
  }
  EventHandler& inner_;
  std::string root_;
};

class Win32Monitor final : public RereadMonitor {
 public:
  ~Win32Monitor() override {
    stop();
    join();
    if (stop_event_ != nullptr) ::CloseHandle(stop_event_);
    if (done_event_ != nullptr) ::CloseHandle(done_event_);
  }

  void start() override {
    root_ = root_path();
    stop_event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    done_event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    overlapped_.hEvent = done_event_;
    // Listening starts before the first reading, so that nothing made during
    // the reading falls between the two.
    if (!open_root()) {
      throw MonitorError(WatchState::cannot_watch, root_, errno_from(::GetLastError()));
    }
    first_reading();
    paths_ = std::make_unique<WindowsPaths>(handler(), root_);
    start_threads(*paths_, [this] {
      platform::name_this_thread("tovrel-watch");
      read_loop();
    });
  }

  void stop() override {
    if (stop_event_ != nullptr) ::SetEvent(stop_event_);
    reports().stop();
  }

 private:
  bool open_root() {
    folder_ =
        ::CreateFileW(widen(root_).c_str(), FILE_LIST_DIRECTORY,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (folder_ == INVALID_HANDLE_VALUE) return false;
    if (arm()) return true;
    const DWORD error = ::GetLastError();
    close_root();
    ::SetLastError(error);
    return false;
  }

  // Asks for the next batch of changes below the root.
  bool arm() {
    ::ResetEvent(done_event_);
    return ::ReadDirectoryChangesW(folder_, buffer_, sizeof buffer_, TRUE,
                                   FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME,
                                   nullptr, &overlapped_, nullptr) != 0;
  }

  void close_root() {
    if (folder_ == INVALID_HANDLE_VALUE) return;
    DWORD ignored = 0;
    if (::CancelIoEx(folder_, &overlapped_)) {
      ::GetOverlappedResult(folder_, &overlapped_, &ignored, TRUE);
    }
    ::CloseHandle(folder_);
    folder_ = INVALID_HANDLE_VALUE;
  }

  void read_loop() {
    for (;;) {
      if (folder_ == INVALID_HANDLE_VALUE) {
        // Downloads is gone: look for it once a second, at no other cost.
        if (::WaitForSingleObject(stop_event_, 1000) == WAIT_OBJECT_0) return;
        if (platform::folder_inode(root_) && open_root()) root_unchanged();  // says it is back
        continue;
      }
      HANDLE waits[2] = {done_event_, stop_event_};
      if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        close_root();
        return;
      }
      DWORD bytes = 0;
      const bool read = ::GetOverlappedResult(folder_, &overlapped_, &bytes, FALSE) != 0;
      // Take what came, then listen again at once, before reading any folder.
      std::vector<unsigned char> batch(buffer_, buffer_ + (read ? bytes : 0));
      const bool rearmed = arm();
      if (!root_unchanged() || !rearmed) {
        if (!platform::folder_inode(root_)) close_root();
        continue;
      }
      // No records: the buffer overflowed, or the system wants a new listing.
      if (batch.empty()) {
        index().scan(index().root(), TreeIndex::Scan::report_new, TreeIndex::Reread::subtree);
      } else {
        read_named(batch);
      }
      settle();
    }
  }

  void read_named(const std::vector<unsigned char>& batch) {
    std::vector<std::string> folders;
    std::vector<std::string> arrived;
    for (std::size_t at = 0;;) {
      const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(batch.data() + at);
      std::string name =
          narrow(std::wstring_view(record->FileName, record->FileNameLength / sizeof(wchar_t)));
      std::replace(name.begin(), name.end(), '\\', '/');
      const std::string path = root_ + '/' + name;
      const std::string folder = folder_part(path);
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
        folders.push_back(folder);
      }
      if (record->Action == FILE_ACTION_ADDED || record->Action == FILE_ACTION_RENAMED_NEW_NAME) {
        arrived.push_back(path);
      }
      if (record->NextEntryOffset == 0) break;
      at += record->NextEntryOffset;
    }
    for (const auto& folder : folders) {
      TreeNode& dir = index().nearest(folder);
      index().scan(dir, TreeIndex::Scan::report_new, TreeIndex::Reread::folder);
    }
    // Made while the first reading ran, and listed by it: the reading took
    // it to have been there before, but this says it came.
    for (const auto& path : arrived) {
      const std::string parent = folder_part(path);
      TreeNode& dir = index().nearest(parent);
      if (index().path_of(dir) != parent) continue;  // not in the index: nothing quiet there
      new_after_all(dir, last_name(path));
    }
  }

  std::string root_;
  HANDLE folder_ = INVALID_HANDLE_VALUE;
  HANDLE stop_event_ = nullptr;
  HANDLE done_event_ = nullptr;
  OVERLAPPED overlapped_{};
  // Changes come as records aligned to DWORDs; 64 KB is the most a network
  // share passes.
  alignas(DWORD) unsigned char buffer_[64 * 1024];
  std::unique_ptr<WindowsPaths> paths_;
};

}  // namespace

std::unique_ptr<Monitor> make_monitor() { return std::make_unique<Win32Monitor>(); }

}  // namespace tovrel::watch
