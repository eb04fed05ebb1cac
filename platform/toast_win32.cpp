// The toast: a balloon from a notification-area icon (Windows 10 and 11 show
// it as a toast). It needs no WinRT. show() returns once the balloon is up; the icon is taken away
// after the toast's time by a thread of its own, so that alerts do not wait on one another, and the
// caller is told, so that it can keep the icons few.

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <deque>
#include <functional>
#include <thread>

#include "platform/thread_name.hpp"
#include "platform/thread_safety.hpp"
#include "platform/toast.hpp"
#include "platform/win32.hpp"

namespace tovrel::platform {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

struct Toasts::Tray {
 public:
  ~Tray() {
    {
      MutexLock lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    if (remover_.joinable()) remover_.join();
    if (window_ != nullptr) ::DestroyWindow(window_);
  }

  // Any thread.
  Status show(const std::string& title, const std::string& message, int seconds,
              std::function<void()> gone) TOVREL_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (window_ == nullptr) {
      if (Status made = make_window(); !made) return made;
    }
    NOTIFYICONDATAW icon{};
    icon.cbSize = sizeof icon;
    icon.hWnd = window_;
    icon.uID = ++last_id_;
    icon.uFlags = NIF_ICON | NIF_TIP | NIF_INFO;
    icon.hIcon = ::LoadIconW(nullptr, IDI_WARNING);
    copy(icon.szTip, L"Tovrel");
    copy(icon.szInfoTitle, widen(title));
    copy(icon.szInfo, widen(message));
    icon.dwInfoFlags = NIIF_WARNING;
    icon.uTimeout = static_cast<UINT>(seconds) * 1000;  // kept by older systems only
    if (!::Shell_NotifyIconW(NIM_ADD, &icon))
      return failed("the notification area is not available");
    shown_.push_back({icon.uID, Clock::now() + std::chrono::seconds(seconds), std::move(gone)});
    if (!remover_.joinable()) {
      remover_ = std::thread([this] {
        name_this_thread("tovrel-toasts");
        remove_when_due();
      });
    }
    changed_.notify_all();
    return {};
  }

 private:
  struct Shown {
    UINT id;
    Clock::time_point until;
    std::function<void()> gone;
  };

  // The system's reason when it gives one (a failure may leave none).
  static Status failed(const char* otherwise) {
    const DWORD error = ::GetLastError();
    if (error == 0) return Error{EIO, otherwise};
    return windows_error(error, system_message(error));
  }

  template <std::size_t N>
  static void copy(wchar_t (&field)[N], const std::wstring& text) {
    std::wcsncpy(field, text.c_str(), N - 1);
    field[N - 1] = L'\0';
  }

  Status make_window() TOVREL_REQUIRES(mutex_) {
    WNDCLASSW kind{};
    kind.lpfnWndProc = ::DefWindowProcW;
    kind.hInstance = ::GetModuleHandleW(nullptr);
    kind.lpszClassName = L"TovrelToast";
    ::RegisterClassW(&kind);
    window_ = ::CreateWindowExW(0, kind.lpszClassName, L"Tovrel", 0, 0, 0, 0, 0, nullptr, nullptr,
                                kind.hInstance, nullptr);
    if (window_ == nullptr) return failed("no window could be made for the notification area");
    return {};
  }

  void remove(UINT id) TOVREL_REQUIRES(mutex_) {
    NOTIFYICONDATAW icon{};
    icon.cbSize = sizeof icon;
    icon.hWnd = window_;
    icon.uID = id;
    ::Shell_NotifyIconW(NIM_DELETE, &icon);
  }

  void remove_when_due() TOVREL_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    for (;;) {
      if (shown_.empty()) {
        if (closing_) return;
        lock.wait(changed_);
        continue;
      }
      if (!closing_ && Clock::now() < shown_.front().until) {
        lock.wait_until(changed_, shown_.front().until);
        continue;
      }
      Shown next = std::move(shown_.front());
      shown_.pop_front();
      remove(next.id);
      // Unlocked: the caller may show the next toast from here.
      lock.unlock();
      next.gone();
      lock.lock();
    }
  }

  // Between the threads that show toasts and the one that takes them away.
  Mutex mutex_;
  std::condition_variable changed_;
  HWND window_ TOVREL_GUARDED_BY(mutex_) = nullptr;
  UINT last_id_ TOVREL_GUARDED_BY(mutex_) = 0;
  std::deque<Shown> shown_ TOVREL_GUARDED_BY(mutex_);
  bool closing_ TOVREL_GUARDED_BY(mutex_) = false;
  std::thread remover_ TOVREL_GUARDED_BY(mutex_);
};

Toasts::Toasts() : tray_(std::make_unique<Tray>()) {}
Toasts::~Toasts() = default;

Status Toasts::show(const std::string& title, const std::string& message, int seconds,
                    std::function<void()> gone) {
  return tray_->show(title, message, seconds, std::move(gone));
}

}  // namespace tovrel::platform
