#include <windows.h>

#include "platform/interrupt.hpp"

namespace tovrel::platform {

namespace {
HANDLE interrupted() {
  static HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI on_control(DWORD kind) {
  switch (kind) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ::SetEvent(interrupted());
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns: give the main thread its few
      // seconds to finish the file in hand and stop the watch.
      ::SetEvent(interrupted());
      ::Sleep(5000);
      return TRUE;
    default:
      return FALSE;
  }
}
}  // namespace

InterruptWait::InterruptWait() {
  interrupted();
  ::SetConsoleCtrlHandler(on_control, TRUE);
}

InterruptWait::~InterruptWait() { ::SetConsoleCtrlHandler(on_control, FALSE); }

// Ctrl-C comes to a handler of its own here, never to a thread.
std::thread start_quiet_thread(std::function<void()> body) { return std::thread(std::move(body)); }

bool InterruptWait::wait(int seconds) {
  return ::WaitForSingleObject(interrupted(), static_cast<DWORD>(seconds) * 1000) == WAIT_OBJECT_0;
}

}  // namespace tovrel::platform
