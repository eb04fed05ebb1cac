#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/monitor.hpp"

namespace tovrel::test {

using namespace std::chrono_literals;

struct Seen {
  std::string kind;  // "created", "moved", "deleted"
  std::string path;  // relative to the root; for a move, "from -> to"
  bool is_dir;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& seen, std::ostream* out) {
  *out << seen.kind << ' ' << seen.path << (seen.is_dir ? " (dir)" : "");
}

// Records what the monitor reports; can hold the delivery thread in the
// handler until released, as a slow notifier would.
class Recorder : public platform::EventHandler {
 public:
  // `separators`: the characters that part folders in reported paths.
  explicit Recorder(std::string root, std::string separators = "/")
      : root_(std::move(root)), separators_(std::move(separators)) {}

  void on_created(const std::string& path, bool is_dir) override {
    hold();
    add({"created", relative(path), is_dir});
  }
  void on_moved(const std::string& from, const std::string& to, bool is_dir) override {
    hold();
    add({"moved", relative(from) + " -> " + relative(to), is_dir});
  }
  void on_deleted(const std::string& path, bool is_dir) override {
    add({"deleted", relative(path), is_dir});
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  bool saw(const Seen& wanted) const {
    auto all = seen();
    return std::find(all.begin(), all.end(), wanted) != all.end();
  }
  // Files reported as created, with how often.
  std::map<std::string, int> created_files() const {
    std::map<std::string, int> counts;
    for (const auto& s : seen()) {
      if (s.kind == "created" && !s.is_dir) ++counts[s.path];
    }
    return counts;
  }
  void block() { blocked_ = true; }
  bool holding() const { return holding_; }
  void release() {
    blocked_ = false;
    gate_.notify_all();
  }

 private:
  // Below the root, with '/' between folders whatever the system's separator.
  std::string relative(const std::string& path) const {
    if (!path.starts_with(root_) || path.size() <= root_.size() ||
        separators_.find(path[root_.size()]) == std::string::npos) {
      return "<outside> " + path;
    }
    std::string rest = path.substr(root_.size() + 1);
    for (char& c : rest) {
      if (separators_.find(c) != std::string::npos) c = '/';
    }
    return rest;
  }
  void add(Seen s) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(s));
  }
  void hold() {
    std::unique_lock lock(mutex_);
    holding_ = blocked_.load();
    gate_.wait_for(lock, 20s, [this] { return !blocked_; });
    holding_ = false;
  }

  std::string root_;
  std::string separators_;
  mutable std::mutex mutex_;
  std::condition_variable gate_;
  std::atomic<bool> blocked_{false};
  std::atomic<bool> holding_{false};
  std::vector<Seen> seen_;
};

}  // namespace tovrel::test
