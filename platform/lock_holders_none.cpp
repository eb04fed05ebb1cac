// Systems that tell only the opener of a file who locks it (fcntl F_GETLK).

#include <cerrno>

#include "platform/lock_holders.hpp"

namespace tovrel::platform {

Result<std::optional<std::uint64_t>> lock_holder(std::uint64_t, std::uint64_t) {
  return Error{ENOTSUP, "the system does not say who locks a file"};
}

}  // namespace tovrel::platform
