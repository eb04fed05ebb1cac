#pragma once

#include <functional>
#include <string>

namespace tovrel::platform {

// Shows a desktop toast for `seconds` and returns; `gone` is called, on a
// thread of its own, once the toast has been taken away. Throws
// std::runtime_error, with the system's description, when it cannot be shown
// (and `gone` is never called).
void show_toast(const std::string& title, const std::string& message, int seconds,
                std::function<void()> gone);

}  // namespace tovrel::platform
