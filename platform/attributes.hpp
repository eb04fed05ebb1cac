#pragma once

#include <optional>
#include <string>

#include "platform/beneath.hpp"

namespace tovrel::platform {

// Where a download came from, as the program that fetched it recorded it on
// the file: the user.xdg.origin.url extended attribute that wget --xattr and
// curl --xattr write; the Zone.Identifier stream on Windows. nullopt when
// nothing was recorded, or nothing can be read here.
std::optional<std::string> download_origin(const Place& file);

// Gives the file `target` the extended attributes of `source` (both open),
// so that a copy keeps where it came from; what cannot be copied is left.
void copy_attributes(std::intptr_t source, std::intptr_t target);

}  // namespace tovrel::platform
