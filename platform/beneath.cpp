/*
 * Turns paths into places below a folder and back, and tells whether one path lies below another.
 * place_below compares text alone, against the path the held folder was found by; path_below and
 * leads_into first resolve both sides through real(), so links count there.
 */
#include "platform/beneath.hpp"
#include "platform/path_names.hpp"

namespace tovrel::platform {

std::string Place::path() const {
  if (!root) return relative;
  return relative.empty() ? root->path() : root->path() + '/' + relative;
}

std::string Place::name() const { return std::string(last_name(relative, "/\\")); }

std::optional<Place> place_below(const std::shared_ptr<const Folder>& root,
                                 const std::string& path) {
  const std::string& top = root->path();
  if (!path.starts_with(top)) return std::nullopt;
  if (path.size() == top.size()) return Place{root, {}};
  // Windows parts the names below it with its own separator.
  const bool ends = top.ends_with('/') || top.ends_with('\\');
  // The match must end at a separator, or the folder "/d/in" would claim "/d/inbox/x".
  if (!ends && path[top.size()] != '/' && path[top.size()] != '\\') return std::nullopt;
  return Place{root, path.substr(top.size() + (ends ? 0 : 1))};
}

Result<Place> place_of(const std::string& path) {
  auto root = Folder::open(folder_part(path));
  if (!root) return root.failure();
  return Place{std::move(*root), std::string(last_name(path))};
}

namespace {
// The real path of `path`: of the deepest folder on it that is there (yet),
// and the rest of it as written.
std::optional<std::string> real(const std::string& path) {
  std::string rest;
  for (std::string at = path;;) {
    if (auto resolved = real_path(at)) return *resolved + rest;
    const auto slash = at.find_last_of("/\\");
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    // Names come off the end, so each goes in front of the rest: for "/d/new/x" with only "/d"
    // there, `rest` grows from "/x" to "/new/x".
    rest.insert(0, '/' + at.substr(slash + 1));
    at.resize(slash);
  }
}
}  // namespace

std::optional<std::string> path_below(const std::string& folder, const std::string& path) {
  const auto top = real(folder);
  const auto inside = real(path);
  if (!top || !inside) return std::nullopt;
  const bool ends = top->ends_with('/') || top->ends_with('\\');
  if (!inside->starts_with(*top) || inside->size() <= top->size() + (ends ? 0 : 1)) {
    return std::nullopt;
  }
  if (!ends && (*inside)[top->size()] != '/' && (*inside)[top->size()] != '\\') return std::nullopt;
  return inside->substr(top->size() + (ends ? 0 : 1));
}

bool leads_into(const std::string& path, const std::string& folder) {
  if (path_below(folder, path)) return true;
  // path_below gives nullopt for the folder itself, so equality is tested apart; `top &&` keeps
  // two paths that both fail to resolve from counting as equal.
  const auto top = real(folder);
  return top && top == real(path);
}

}  // namespace tovrel::platform
