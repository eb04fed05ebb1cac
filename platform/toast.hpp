#pragma once

#include <string>

namespace tovrel::platform {

// Shows a desktop toast for `seconds`. Throws std::runtime_error, with the
// system's description, when it cannot be shown.
void show_toast(const std::string& title, const std::string& message, int seconds);

}  // namespace tovrel::platform
