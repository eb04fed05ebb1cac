#include <windows.h>

#include <atomic>

#include "platform/interrupt.hpp"

namespace tovrel::platform {

namespace {
// The event of the InterruptWait that lives now. The console's handler is
// given no context: this is its only way to the waiter.
std::atomic<HANDLE> waiting{nullptr};

void interrupted() {
  if (HANDLE event = waiting.load(); event != nullptr) ::SetEvent(event);
}

BOOL WINAPI on_control(DWORD kind) {
  switch (kind) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      interrupted();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns: give the main thread its few
      // seconds to finish the file in hand and stop the watch.
      interrupted();
      ::Sleep(5000);
      return TRUE;
    default:
      return FALSE;
  }
}
}  // namespace

InterruptWait::InterruptWait() {
  waiting.store(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ::SetConsoleCtrlHandler(on_control, TRUE);
}

// The event is left to the process's end: a handler may be running still.
InterruptWait::~InterruptWait() { ::SetConsoleCtrlHandler(on_control, FALSE); }

// Ctrl-C comes to a handler of its own here, never to a thread.
std::thread start_quiet_thread(std::function<void()> body) { return std::thread(std::move(body)); }

bool InterruptWait::wait(int seconds) {
  return ::WaitForSingleObject(waiting.load(), static_cast<DWORD>(seconds) * 1000) == WAIT_OBJECT_0;
}

}  // namespace tovrel::platform
