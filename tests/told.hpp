#pragma once

#include <string>
#include <utility>
#include <vector>

#include "watch/monitor.hpp"

namespace tovrel::test {

// What the handler is told, paths below the root: "+a" created, "a>b"
// moved, "-a" deleted; a folder ends in '/'.
class Told final : public watch::EventHandler {
 public:
  explicit Told(std::string root) : root_(std::move(root)) {}
  void on_created(const std::string& path, bool is_dir) override {
    said.push_back("+" + below(path, is_dir));
  }
  void on_moved(const std::string& from, const std::string& to, bool is_dir) override {
    said.push_back(below(from, is_dir) + ">" + below(to, is_dir));
  }
  void on_deleted(const std::string& path, bool is_dir) override {
    said.push_back("-" + below(path, is_dir));
  }
  void on_watch_state(watch::WatchState state, const std::string& path, int) override {
    states.emplace_back(state, path);
  }
  std::vector<std::string> said;
  std::vector<std::pair<watch::WatchState, std::string>> states;

 private:
  std::string below(const std::string& path, bool is_dir) const {
    return path.substr(root_.size() + 1) + (is_dir ? "/" : "");
  }
  std::string root_;
};

}  // namespace tovrel::test
