/*
 * Gives the tests their plain file, path and text helpers. Path strings are UTF-8 and go through
 * as_path on their way to the file system, while names found there come back through utf8_of. A
 * file or folder that cannot be opened reads as empty rather than as an error, so a caller may
 * poll entries that come and go.
 */
#include "support.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tovrel::test {

namespace fs = std::filesystem;

fs::path as_path(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool entry_exists(const std::string& path) {
  std::error_code error;
  // A link whose target is missing still counts as an entry.
  return fs::exists(fs::symlink_status(as_path(path), error));
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(as_path(path), std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(as_path(path), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void make_dirs(const std::string& path) { fs::create_directories(as_path(path)); }

std::vector<std::string> list_names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(as_path(dir), error)) {
    names.push_back(utf8_of(entry.path().filename()));
  }
  // A directory is read in no set order; sorting lets a test compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Quick to notice a quick change; a long wait checks less often, so that a
  // costly condition does not take the machine from the program under test.
  auto pause = 1ms;
  // The condition is tried before the clock, so it runs at least once even with a limit of zero.
  // The pauses go 1, 2, 4, 8, 16, 32 and then 50 ms.
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, 50ms);
  }
}

std::vector<std::vector<std::string>> read_tool_log(const std::string& path) {
  const std::string text = read_file(path);
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\0') {
      fields.push_back(text.substr(start, at - start));
      start = at + 1;
    }
  }
  std::vector<std::vector<std::string>> runs;
  // Each run is a count and that many arguments: the fields 2, -a, b, 0 give {-a, b} and an empty
  // run. The min below keeps a run that is cut short within the fields.
  for (std::size_t at = 0; at < fields.size();) {
    std::size_t count = std::stoul(fields[at++]);
    runs.emplace_back(fields.begin() + static_cast<long>(at),
                      fields.begin() + static_cast<long>(std::min(at + count, fields.size())));
    at += count;
  }
  return runs;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', start)) {
    lines.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  // Text after the last newline is a line too: "a\nb" gives two lines, "a\n" one.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string CaptureStdout::text() const { return read_file(file_); }

std::vector<std::string> CaptureStdout::lines() const { return split_lines(text()); }

}  // namespace tovrel::test
