#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/result.hpp"

namespace tovrel::platform {

// The desktop's toasts, where the system has them.
class Toasts {
 public:
  Toasts();
  ~Toasts();
  Toasts(const Toasts&) = delete;
  Toasts& operator=(const Toasts&) = delete;

  // Shows a toast for `seconds` and returns; `gone` is called, on a thread
  // of its own, once the toast has been taken away. Why not, with the
  // system's description, when it cannot be shown (ENOSYS where the system
  // has no toasts); `gone` is never called then.
  Status show(const std::string& title, const std::string& message, int seconds,
              std::function<void()> gone);

  struct Tray;

 private:
  std::unique_ptr<Tray> tray_;
};

}  // namespace tovrel::platform
