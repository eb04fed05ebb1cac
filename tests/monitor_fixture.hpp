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

#include <gtest/gtest.h>

#include "support.hpp"
#include "watch/monitor.hpp"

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
class Recorder : public watch::EventHandler {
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

// A monitor on a folder of the test's own, and what it reported.
class MonitorFixture : public ::testing::Test {
 protected:
  // `separators`: what parts folders in the paths the monitor reports.
  explicit MonitorFixture(const std::string& separators = "/") : recorder_{root_, separators} {}

  void SetUp() override { make_dirs(root_); }
  void TearDown() override {
    if (monitor_) {
      monitor_->stop();
      monitor_->join();
    }
  }
  void start() {
    monitor_ = watch::make_monitor();
    monitor_->schedule(recorder_, root_);
    monitor_->start();
  }
  // How many markers settle() makes, one after the other.
  virtual int markers() const { return 1; }
  // Reports come in order: once a file made now is reported, everything
  // caused before it has been reported too.
  void settle() {
    for (int left = markers(); left > 0; --left) {
      const std::string name = "settled-" + std::to_string(++settles_);
      write_file(root_ + "/" + name);
      // A bound for a loaded machine: a polling pass over a large tree,
      // beside other suites, takes seconds.
      ASSERT_TRUE(wait_until(
          [&] {
            return recorder_.saw({"created", name, false});
          },
          60s))
          << "no report of " << name;
    }
  }
  std::map<std::string, int> created_files_but_markers() {
    auto files = recorder_.created_files();
    std::erase_if(files, [](const auto& f) { return f.first.starts_with("settled-"); });
    return files;
  }
  // A tree of `folders` x `files` under `where`; the file names it made.
  static std::vector<std::string> make_tree(const std::string& where, int folders, int files,
                                            const std::string& extension = ".sh") {
    std::vector<std::string> names;
    for (int d = 0; d < folders; ++d) {
      std::string folder = "f" + std::to_string(d) + "/inner";
      make_dirs(where + "/" + folder);
      for (int f = 0; f < files; ++f) {
        std::string name = folder + "/file" + std::to_string(f) + extension;
        write_file(where + "/" + name);
        names.push_back(name);
      }
    }
    return names;
  }
  static std::map<std::string, int> once_each(const std::vector<std::string>& names,
                                              const std::string& prefix = "") {
    std::map<std::string, int> counts;
    for (const auto& name : names) counts[prefix + name] = 1;
    return counts;
  }

  TempDir dir_;
  std::string root_ = dir_ / "Downloads";
  std::string outside_ = dir_.path();
  Recorder recorder_;
  std::unique_ptr<watch::Monitor> monitor_;
  int settles_ = 0;
};

}  // namespace tovrel::test
