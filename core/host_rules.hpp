#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovrel {

// What the host system's name decides, chosen once from it: the
// suspicious extensions, how a path is parted, and how the desktop is told.
// Tests make the rules of any system on any host.
class HostRules {
 public:
  // The rules of the system called `name`: "Windows", "Darwin", "Linux", or
  // any other name, which all get the same.
  explicit HostRules(std::string name);
  // This host's.
  static HostRules here();

  // The name as the system calls itself.
  const std::string& system() const { return system_; }
  bool windows() const { return system_ == "Windows"; }
  bool macos() const { return system_ == "Darwin"; }
  // The system's name as its users know it: "macOS" for Darwin, any other
  // as it calls itself.
  std::string display_name() const { return macos() ? "macOS" : system_; }
  // Whether the file at `path` has one of this system's suspicious
  // extensions.
  bool suspicious(std::string_view path) const;
  // The separators of a path's names.
  std::string_view separators() const { return windows() ? "/\\" : "/"; }
  std::string base_name(std::string_view path) const;
  // How the desktop is told: by notify-send, by osascript, by a toast, or
  // not at all (the console only, "[Unknown OS]").
  enum class Desktop { notify_send, osascript, toast, none };
  Desktop desktop() const;
  // The label of the console line that says the desktop step failed;
  // nullptr where there is none.
  const char* alert_error_label() const;

 private:
  std::string system_;
  std::vector<std::string_view> suspicious_extensions_;
};

}  // namespace tovrel
