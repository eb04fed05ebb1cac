#include <stdexcept>

#include "platform/toast.hpp"

namespace tovrel::platform {

void show_toast(const std::string& title, const std::string& message, int seconds,
                std::function<void()> gone) {
  (void)title;
  (void)message;
  (void)seconds;
  (void)gone;
  throw std::runtime_error("toast notifications are not available on this system");
}

}  // namespace tovrel::platform
