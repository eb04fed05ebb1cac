#include "core/names.hpp"

#include <algorithm>

namespace tovrel {

std::string extension_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (name.find_first_not_of('.') >= dot) return {};
  return std::string(name.substr(dot));
}

std::string lower_case(std::string_view text) {
  // Of all letters beyond ASCII only the Kelvin sign (U+212A) lower-cases to
  // an ASCII letter, "k"; no other can turn a name into one of our types.
  static constexpr std::string_view kelvin = "\xE2\x84\xAA";
  std::string lower;
  lower.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    char c = text[at];
    if (text.substr(at, kelvin.size()) == kelvin) {
      c = 'k';
      at += kelvin.size() - 1;
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    lower.push_back(c);
  }
  return lower;
}

std::string held_name(const std::string& name, int n, std::size_t name_max) {
  if (n == 0) return name;
  const std::string ext = extension_of(name);
  const std::string suffix = " (" + std::to_string(n) + ")" + ext;
  std::string stem = name.substr(0, name.size() - ext.size());
  if (stem.size() + suffix.size() > name_max) {
    std::size_t keep = name_max > suffix.size() ? name_max - suffix.size() : 0;
    // Cut before a whole character, never inside one.
    while (keep > 0 && keep < stem.size() &&
           (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) {
      --keep;
    }
    stem.resize(std::min(keep, stem.size()));
  }
  return stem + suffix;
}

namespace {

bool alphanumeric(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// Chromium's own temporary file, made in the download folder before the
// download itself: "." and the browser's reverse-domain name, then six
// random characters (".org.chromium.Chromium.a1B2c3", ".com.google.Chrome.XyZ123").
bool chromium_temporary(std::string_view name) {
  if (!name.starts_with(".org.") && !name.starts_with(".com.")) return false;
  const std::size_t dot = name.rfind('.');
  return dot > 5 && name.size() - dot - 1 == 6 && alphanumeric(name.substr(dot + 1));
}

}  // namespace

bool placeholder_name(const HostRules& rules, std::string_view name) {
  // Each download tool's name for a file it is still writing, and renames
  // into place once it is whole.
  static constexpr std::string_view kInProgress[] = {
      ".crdownload",   // Chromium and the browsers built on it: Chrome, Edge, Brave, Vivaldi, Opera
      ".part",         // Firefox; KDE's downloads (KIO); Transmission, where asked to
      ".partial",      // Internet Explorer and the Edge before Chromium
      ".download",     // Safari
      ".opdownload",   // Opera before Chromium
      ".!qb",          // qBittorrent, where asked to
      ".!ut",          // µTorrent
      ".aria2",        // aria2's control file, beside the download
      ".dtapart",      // DownThemAll!
      ".fdmdownload",  // Free Download Manager
  };
  const std::string extension = lower_case(extension_of(name));
  for (const std::string_view in_progress : kInProgress) {
    if (extension == in_progress) return true;
  }
  return !rules.windows() && chromium_temporary(name);
}

}  // namespace tovrel
