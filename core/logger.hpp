#pragma once

#include <string>
#include <string_view>

namespace tovrel {

// One line on the console (standard output).
void console_line(std::string_view line);

// "[ALERT] " and the message; later lines of the message follow as they are.
void log_alerts(const std::string& message);

// How an error is shown: "[Errno 2] No such file or directory: 'a' -> 'b'".
std::string error_description(int error, std::string_view path = {},
                              std::string_view other_path = {});

}  // namespace tovrel
