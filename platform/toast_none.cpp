/*
 * Answers every request for a toast with ENOSYS.
 */
#include <cerrno>

#include "platform/toast.hpp"

namespace tovrel::platform {

// Empty but complete, as unique_ptr needs to delete it in the destructor below.
struct Toasts::Tray {};

// Leaves tray_ null; show() never reads it.
Toasts::Toasts() = default;
Toasts::~Toasts() = default;

Status Toasts::show(const std::string& title, const std::string& message, int seconds,
                    std::function<void()> gone) {
  (void)title;
  (void)message;
  (void)seconds;
  (void)gone;
  return Error{ENOSYS, "toast notifications are not available on this system"};
}

}  // namespace tovrel::platform
