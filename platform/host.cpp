#include "platform/host.hpp"

#include <atomic>
#include <memory>

namespace tovrel::platform {

std::string native_system_name();  // one per system

namespace {
std::atomic<std::shared_ptr<const std::string>>& overridden_name() {
  static std::atomic<std::shared_ptr<const std::string>> name;
  return name;
}
}  // namespace

std::string system_name() {
  if (auto name = overridden_name().load()) return *name;
  return native_system_name();
}

void override_system_name(std::optional<std::string> name) {
  overridden_name().store(name ? std::make_shared<const std::string>(std::move(*name)) : nullptr);
}

std::string expand_home_relative(const std::string& path) {
  if (!path.starts_with("~/")) return path;
  return expand_with_home(path, home_directory());
}

std::string expand_with_home(const std::string& path, const std::optional<std::string>& home) {
  if (!path.starts_with("~/") || !home) return path;
  return *home + path.substr(1);
}

std::optional<std::string> posix_home(const char* home_variable,
                                      const std::optional<std::string>& account_home) {
  if (home_variable == nullptr) return account_home;
  std::string home = home_variable;
  while (!home.empty() && home.back() == '/') home.pop_back();
  return home;
}

std::optional<std::string> windows_home(const char* userprofile, const char* homedrive,
                                        const char* homepath) {
  if (userprofile != nullptr) return std::string(userprofile);
  if (homedrive != nullptr && homepath != nullptr) {
    return std::string(homedrive) + homepath;
  }
  return std::nullopt;
}

}  // namespace tovrel::platform
