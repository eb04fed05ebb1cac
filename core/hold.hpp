#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/second_opinion.hpp"
#include "platform/beneath.hpp"

namespace tovrel {

// Why a file whose name is not in the host's table is held: what it is
// ("a Linux program (ELF executable)"), and whether its name alone says so
// (a type the host runs by name, as .bat on Windows) or its contents do.
// Empty for a name in the table.
struct HeldFor {
  enum class KnownBy { contents, name };
  std::string kind;
  KnownBy known_by = KnownBy::contents;
  // What the system's scanner found in it, when that is why it is held.
  std::optional<Opinion> opinion;
};

// Where a file is held, or the console line that says why it is not.
struct Hold {
  std::optional<std::string> path;
  std::string failure;
  std::shared_ptr<const platform::Folder> folder;  // the quarantine folder, when held
  std::string held_as;                             // its name there
  std::optional<std::uint32_t> mode;               // its permission bits before

  static Hold failed(std::string line) {
    return Hold{std::nullopt, std::move(line), nullptr, {}, {}};
  }
};

}  // namespace tovrel
