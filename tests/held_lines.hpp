#pragma once

#include <optional>
#include <string>

#include "core/record.hpp"
#include "platform/beneath.hpp"

namespace tovrel::test {

// Which file `name` in the folder `folder` is, as the guard's record line of
// its hold names it; nothing when it cannot be found.
inline std::optional<RecordEntry::File> file_in(const std::string& folder,
                                                const std::string& name) {
  const auto held = platform::Folder::open(folder);
  if (!held) return std::nullopt;
  const platform::Place place{*held, name};
  const auto identity = platform::identity_beneath(place);
  const auto times = platform::times_beneath(place);
  if (!identity || !times) return std::nullopt;
  return RecordEntry::File{identity->device, identity->id, times->born};
}

}  // namespace tovrel::test
