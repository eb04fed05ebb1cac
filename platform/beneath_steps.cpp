// POSIX systems without a call of their own: step by step.

#include "platform/beneath_posix.hpp"

namespace tovrel::platform {

Result<UniqueFd> open_beneath(int root, const std::string& relative, int flags) {
  return open_beneath_by_steps(root, relative, flags);
}

}  // namespace tovrel::platform
