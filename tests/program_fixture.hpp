#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "core/verdict_texts.hpp"
#include "support.hpp"

namespace tovrel::test {

using namespace std::chrono_literals;

inline const std::string kStartAlert =
    "[ALERT] \xF0\x9F\x91\x80 Tovrel In Operation and Now Monitering Downloads Folder";

// The real binary in a home of its own, with a stand-in notify-send that
// records its argv and what it inherited.
class Tovrel : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_dirs(downloads_);
    test::make_dirs(dir_ / "bin");
    // What it inherited first: once its argv is in the log, both are.
    test::write_script(
        dir_ / "bin/notify-send",
        "for fd in /proc/$$/fd/*; do /bin/readlink \"$fd\"; done >> \"$TOOL_LOG.fds\"\n"
        "printf '%s\\0' \"$#\" \"$@\" >> \"$TOOL_LOG\"");
  }
  // `run_as`: a command that runs the binary as someone else (setpriv).
  void start(bool with_notify_send = true, const std::vector<std::string>& run_as = {}) {
    program_ = std::make_unique<Program>(
        std::map<std::string, std::string>{
            {"HOME", home_},
            // The program needs nothing else from PATH; the real notify-send may be installed.
            {"PATH", with_notify_send ? dir_ / "bin" : dir_ / "empty"},
            {"TOOL_LOG", log_}},
        run_as, pipe_size_);
  }
  void start_and_wait_until_watching(const std::vector<std::string>& run_as = {}) {
    start(true, run_as);
    ASSERT_TRUE(program_->wait_for_line("Tovrel starting watch on: " + downloads_));
    ASSERT_TRUE(program_->wait_until_watching(downloads_));
  }
  // Lines after the start-up lines.
  std::vector<std::string> later_lines() const {
    auto lines = program_->lines();
    return {lines.begin() + std::min(kStartLines, lines.size()), lines.end()};
  }
  // A file's lines on the console: its Dectected line, then its alert.
  std::vector<std::string> held_lines(const std::string& path, const std::string& name) const {
    return split_lines(detected_line(path) + "\n[ALERT] " + held_message(name) + "\n");
  }
  std::vector<std::string> verified_lines(const std::string& path, const std::string& name) const {
    return split_lines(detected_line(path) + "\n[ALERT] " + verified_message(name) + "\n");
  }
  // Waits until the stand-in notify-send has run `count` times, and returns
  // the argv of each run.
  std::vector<std::vector<std::string>> tool_runs(std::size_t count) const {
    std::vector<std::vector<std::string>> runs;
    test::wait_until([&] { return (runs = test::read_tool_log(log_)).size() >= count; });
    return runs;
  }
  // Keeps the delivery thread waiting, as a console slow to read does: the
  // console is not read and fills up, the thread waits to write a line, and
  // the reports after it wait in the queue. (Needs pipe_size_ = 4096.) The
  // files are empty: nothing but their own lines is said of them meanwhile,
  // so the thread that waits is the one that delivers.
  void stall_delivery() {
    program_->hold_output();
    const std::string long_name(200, 'n');
    for (int i = 0; i < 40 && !program_->blocked_writing(); ++i) {
      test::write_file(downloads_ + "/" + long_name + std::to_string(i) + ".txt", "");
      test::wait_until([&] { return program_->blocked_writing(); }, 200ms);
    }
    ASSERT_TRUE(program_->blocked_writing());
  }
  // Lets the delivery thread go on, and waits until everything before now
  // has been handled (a file made now has its line).
  void release_delivery() {
    program_->release_output();
    test::write_file(downloads_ + "/settled.txt");
    ASSERT_TRUE(program_->wait_for_line(detected_line(downloads_ + "/settled.txt")));
  }
  bool said_anything_of(const std::string& name) const {
    for (const auto& line : program_->lines()) {
      if (line.find(name) != std::string::npos) return true;
    }
    return false;
  }
  int interrupt() {
    program_->signal(SIGINT);
    auto status = program_->wait_exit(5s);
    return status ? *status : -1;
  }

  test::TempDir dir_;
  std::string home_ = dir_ / "home";
  std::string downloads_ = home_ + "/Downloads";
  std::string held_ = home_ + "/.tovrelquarantine";
  std::string log_ = dir_ / "notify.log";
  std::size_t pipe_size_ = 0;  // of the program's standard output; 0: the system's
  std::unique_ptr<Program> program_;
};

}  // namespace tovrel::test
