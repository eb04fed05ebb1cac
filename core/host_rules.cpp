/*
 * Turns the system's name into the choices that depend on it: the extension table, fixed at
 * construction, and the path separators and desktop notifier, worked out from the name at each
 * call. The name is compared exactly, so an unfamiliar one gets the short default table and no
 * notifier.
 */
#include "core/host_rules.hpp"

#include "core/names.hpp"
#include "platform/host.hpp"
#include "platform/path_names.hpp"

namespace tovrel {

namespace {
std::vector<std::string_view> suspicious_extensions_for(const std::string& system) {
  if (system == "Windows") return {".exe", ".dll"};
  if (system == "Darwin") return {".dmg", ".pkg", ".sh"};
  if (system == "Linux") return {".sh", ".bin", ".run"};
  return {".sh", ".bin"};
}
}  // namespace

HostRules::HostRules(std::string name)
    : system_(std::move(name)), suspicious_extensions_(suspicious_extensions_for(system_)) {}

HostRules HostRules::here() { return HostRules(platform::system_name()); }

std::string HostRules::base_name(std::string_view path) const {
  return std::string(platform::last_name(path, separators()));
}

bool HostRules::suspicious(std::string_view path) const {
  // The table is in lower case with the dot, so on Windows "Setup.EXE" is matched as ".exe".
  // Taking the last name first keeps a dot in a folder's name out of it.
  const std::string ext = lower_case(extension_of(base_name(path)));
  if (ext.empty()) return false;
  for (std::string_view suspicious : suspicious_extensions_) {
    if (ext == suspicious) return true;
  }
  return false;
}

HostRules::Desktop HostRules::desktop() const {
  if (macos()) return Desktop::osascript;
  if (windows()) return Desktop::toast;
  if (system_ == "Linux") return Desktop::notify_send;
  return Desktop::none;
}

const char* HostRules::alert_error_label() const {
  switch (desktop()) {
    case Desktop::osascript:
      return "[macOS Alert Error]";
    case Desktop::toast:
      return "[Windows Alert Error]";
    case Desktop::notify_send:
      return "[Linux Alert Error]";
    case Desktop::none:
      break;
  }
  return nullptr;
}

}  // namespace tovrel
