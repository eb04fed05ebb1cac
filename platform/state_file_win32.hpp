#pragma once

#include <windows.h>

#include <string>

#include "platform/result.hpp"

namespace tovrel::platform {

// A file of the state folder, opened as itself (a link in its place is not
// followed); EINVAL when it is not a plain file.
Result<HANDLE> open_state_file(const std::string& path, DWORD access, DWORD disposition,
                               DWORD share = FILE_SHARE_READ);

}  // namespace tovrel::platform
