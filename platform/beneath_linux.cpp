// Linux resolves a whole path beneath a folder in one call, refusing links
// on the way (openat2, Linux 5.6); before that, step by step.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/beneath_posix.hpp"

namespace tovrel::platform {

Result<UniqueFd> open_beneath(int root, const std::string& relative, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const char* path = relative.empty() ? "." : relative.c_str();
  const long fd = ::syscall(SYS_openat2, root, path, &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  if (errno != ENOSYS) return last_error();
  return open_beneath_by_steps(root, relative, flags);
}

}  // namespace tovrel::platform
