#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "notify_text.hpp"

namespace tovrel::test {

using namespace std::chrono_literals;

// A fresh folder in the system's temporary folder, removed with everything
// in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& content = "data\n");
std::string read_file(const std::string& path);
void make_dirs(const std::string& path);
bool entry_exists(const std::string& path);  // without following links
std::vector<std::string> list_names(const std::string& dir);
// Polls `condition` until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s);

// The argv of each run of a stand-in tool that appends `printf '%s\0' "$#" "$@"`.
std::vector<std::vector<std::string>> read_tool_log(const std::string& path);

// Points stdout at a file while it lives; spawned tools write there too.
class CaptureStdout {
 public:
  CaptureStdout();
  ~CaptureStdout();
  CaptureStdout(const CaptureStdout&) = delete;
  CaptureStdout& operator=(const CaptureStdout&) = delete;
  std::string text() const;
  std::vector<std::string> lines() const;

 private:
  std::intptr_t saved_ = -1;    // what stdout was: a descriptor, or a handle on Windows
  std::intptr_t capture_ = -1;  // Windows: the file's handle while it is stdout
  std::string file_;
};

std::vector<std::string> split_lines(const std::string& text);

// A path named in UTF-8, as the program names paths on every system.
std::filesystem::path as_path(const std::string& utf8);
std::string utf8_of(const std::filesystem::path& path);

}  // namespace tovrel::test

// Processes, shells and /proc: what the tests of the POSIX builds use.
#ifndef _WIN32
#include "support_posix.hpp"
#endif
