#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/host_rules.hpp"

namespace tovrel {

// How the screening reads a file's name.

// From the last dot of `name`; empty when there is no dot, or only dots
// before the last one (".sh", "..run").
std::string extension_of(std::string_view name);
// ASCII letters in lower case (and the Kelvin sign as "k"); any other byte
// as it is.
std::string lower_case(std::string_view text);
// The n-th name tried in the quarantine folder: "setup.sh", "setup (1).sh",
// ..., shortened to stay within `name_max` bytes.
std::string held_name(const std::string& name, int n, std::size_t name_max = 255);

// A name a download tool gives a file it is still writing (setup.sh.crdownload,
// a.part, Chromium's hidden temporary file): not yet a file to tell of.
bool placeholder_name(const HostRules& rules, std::string_view name);

}  // namespace tovrel
