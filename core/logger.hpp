#pragma once

#include <string>
#include <string_view>

#include "core/console.hpp"

namespace tovrel {

// "[ALERT] " and the message; later lines of the message follow as they are.
void log_alerts(Console& console, const std::string& message);

// How an error is shown: "[Errno 2] No such file or directory: 'a' -> 'b'".
std::string error_description(int error, std::string_view path = {},
                              std::string_view other_path = {});
// The same in words alone, as a person reads it ("No space left on device"),
// with the path it concerns after it: what the commands say.
std::string in_words(int error, std::string_view path = {});

}  // namespace tovrel
