#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovrel {

// True when the file's extension is one of this host system's installer or
// executable types.
bool suspiciousfile(const std::string& path);

// Moves the file into QUARANTINE_DIR; its new path, or nothing after a
// failure, which has been written to the console already. Never throws.
std::optional<std::string> quarantine(const std::string& filepath);

// Screens one newly arrived file and raises exactly one alert about it.
void filescan(const std::string& filepath);

// The pieces, for the callers above and for tests.
std::optional<std::string> quarantine_into(const std::string& filepath,
                                           const std::string& quarantine_dir);
std::string base_name(const std::string& path, bool windows);
// From the last dot of `name`; empty when there is no dot, or only dots
// before the last one (".sh", "..run").
std::string extension_of(const std::string& name);
std::string lower_case(std::string_view text);
// The n-th name tried in the quarantine folder: "setup.sh", "setup (1).sh",
// ..., shortened to stay within `name_max` bytes.
std::string held_name(const std::string& name, int n, std::size_t name_max = 255);

std::string held_message(const std::string& name);
std::string not_held_message(const std::string& name);
std::string verified_message(const std::string& name);

}  // namespace tovrel
