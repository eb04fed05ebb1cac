#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "desktop.hpp"
#include "program_fixture.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using test::Desktop;
using test::Program;

const std::string kTitle = "\xF0\x9F\x93\xA3 Tovrel Alert";
const std::string kStartMessage =
    "\xF0\x9F\x91\x80 Tovrel In Operation and Now Monitering Downloads Folder";

// The real binary and the real notify-send, on a desktop of the test's own.
class TovrelDesktop : public ::testing::Test {
 protected:
  void SetUp() override { test::make_dirs(downloads_); }

  void start(std::map<std::string, std::string> environment) {
    environment["HOME"] = home_;
    program_ = std::make_unique<Program>(environment);
    ASSERT_TRUE(program_->wait_for_line("Tovrel starting watch on: " + downloads_));
    ASSERT_TRUE(program_->wait_until_watching(downloads_));
  }
  // Writes `name` into Downloads and waits for its verdict, so that each
  // alert is done before the next file comes.
  void download(const std::string& name, bool held) {
    expected_lines_ += held ? 4 : 3;
    test::write_file(downloads_ + "/" + name);
    ASSERT_TRUE(program_->wait_for_lines(expected_lines_)) << name;
  }
  void stop() {
    program_->signal(SIGINT);
    EXPECT_EQ(program_->wait_exit(10s), 0);
  }
  bool any_line_starts_with(const std::string& prefix) const {
    for (const auto& line : program_->lines()) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  test::TempDir dir_;
  std::string home_ = dir_ / "home";
  std::string downloads_ = home_ + "/Downloads";
  std::size_t expected_lines_ = 3;  // the start-up lines
  std::unique_ptr<Program> program_;
};

void expect_all_ended(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) EXPECT_FALSE(test::process_exists(pid)) << "process " << pid << " left";
}

TEST_F(TovrelDesktop, EachAlertReachesTheDaemonWordForWord) {
  struct Case {
    std::string name;
    bool held;
    std::string shown = {};  // as the message names it, where not as it is
  };
  const std::vector<Case> cases = {
      {"notes.txt", false},
      // notify-send ends on a message that is not UTF-8, and a line end would
      // forge a line: each is shown escaped.
      {"bad\xFF\xFE.sh", true, "bad\\xff\\xfe.sh"},
      {"new\nline.txt", false, "new\\nline.txt"},
      {"setup.sh", true},
      {"it's here.txt", false},
      {"say \"hi\".sh", true},
      {"line\\nbreak\\t.txt", false},  // a backslash and a letter, as written
      {"party \xF0\x9F\x8E\x89.txt", false},
      {"Gr\xC3\xBC\xC3\x9F"
       "e na\xC3\xAFve.run",
       true},
      {"<b>bold<b> & co.txt", false},  // markup to the daemon, unless escaped
  };
  std::vector<pid_t> pids;
  {
    Desktop desktop;
    pids = desktop.pids();
    start(desktop.environment());
    // Each once the one before has reached the daemon, so that each has a
    // notification of its own, in order.
    ASSERT_EQ(desktop.history(1).size(), 1u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      download(cases[i].name, cases[i].held);
      ASSERT_EQ(desktop.history(i + 2).size(), i + 2) << cases[i].name;
    }

    auto received = desktop.history(cases.size() + 1);
    ASSERT_EQ(received.size(), cases.size() + 1);
    std::vector<std::string> expected = {kStartMessage};
    for (const auto& c : cases) {
      const std::string name = c.shown.empty() ? c.name : c.shown;
      expected.push_back(c.held ? test::held_text(name) : test::verified_text(name));
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(expected[i]);
      EXPECT_EQ(received[i].summary, kTitle);
      // Where the message holds no markup, the bus carried it unchanged...
      if (expected[i].find_first_of("<>&") == std::string::npos) {
        EXPECT_EQ(received[i].body, expected[i]);
      }
      // ...and in every case the daemon draws exactly the title and the message.
      EXPECT_EQ(test::shown_text(received[i].message), kTitle + "\n" + expected[i]);
    }
    EXPECT_FALSE(any_line_starts_with("[Linux Alert Error]"));
    EXPECT_EQ(program_->errors(), "");
    stop();
  }
  expect_all_ended(pids);
}

// Hundreds of files at once, a few installers among them: each installer is
// out of Downloads before most notifications could even be shown, every
// file has its lines, and the daemon gets a few notifications that between
// them account for every file; a lone file afterwards gets its own again.
TEST_F(TovrelDesktop, ABurstIsHeldAtOnceAndSummedUp) {
  constexpr int kFiles = 300;
  std::vector<pid_t> pids;
  {
    Desktop desktop;
    pids = desktop.pids();
    start(desktop.environment());
    ASSERT_EQ(desktop.history(1).size(), 1u);
    std::vector<std::pair<std::string, bool>> files;
    for (int i = 0; i < kFiles; ++i) {
      const bool held = i % 60 == 30;
      files.emplace_back("f" + std::to_string(i) + (held ? ".sh" : ".txt"), held);
      expected_lines_ += held ? 4 : 3;
    }
    for (const auto& [name, held] : files) test::write_file(downloads_ + "/" + name);
    ASSERT_TRUE(test::wait_until([&] {
      for (const auto& [name, held] : files) {
        if (held && test::entry_exists(downloads_ + "/" + name)) return false;
      }
      return true;
    }));
    EXPECT_LT(desktop.received(), kFiles / 2);
    ASSERT_TRUE(program_->wait_for_lines(expected_lines_, 30s));
    const auto lines = program_->lines();
    for (const auto& [name, held] : files) {
      const std::string path = downloads_ + "/" + name;
      const auto at = std::find(lines.begin(), lines.end(), "Dectected New file: " + path);
      ASSERT_NE(at, lines.end()) << name;
      auto alert = test::split_lines(held ? test::held_text(name) : test::verified_text(name));
      alert[0] = "[ALERT] " + alert[0];
      // A verdict by content comes once the file is whole: after its own
      // line, not always next to it; its alert's lines stay together.
      const auto told = std::find(at, lines.end(), alert[0]);
      ASSERT_NE(told, lines.end()) << name;
      EXPECT_EQ(std::vector<std::string>(told, told + alert.size()), alert) << name;
    }
    // Settled: no notifier under way (one that ends may start a summary, so
    // it is looked at twice).
    auto settled = [&] { return test::children_of(program_->pid()).empty(); };
    ASSERT_TRUE(test::wait_until([&] { return settled() && desktop.received() > 0 && settled(); }));
    const auto received = desktop.history(1);
    EXPECT_LT(received.size(), static_cast<std::size_t>(kFiles / 10));
    int named = 0;
    int named_at_most = 0;
    int accounted = 0;
    int summaries = 0;
    const std::string held_summary = "\xF0\x9F\x93\xACTovrel has held ";
    const std::string verified_summary = "Tovrel has verified ";
    for (std::size_t i = 1; i < received.size(); ++i) {
      const std::string& body = received[i].body;
      const auto verified = body.find(verified_summary) == 0 ? verified_summary.size()
                            : body.find("; and verified ") != std::string::npos
                                ? body.find("; and verified ") + 15
                                : std::string::npos;
      // A held file's own begins as a summary does, with its name after.
      if (!body.starts_with(verified_summary) &&
          (!body.starts_with(held_summary) || body.compare(held_summary.size(), 1, "'") == 0)) {
        ++accounted;  // a file's own
        continue;
      }
      ++summaries;
      if (body.starts_with(held_summary)) {
        const int held = std::stoi(body.substr(held_summary.size()));
        accounted += held;
        // Up to five of them by name.
        for (const auto& [name, is_held] : files) {
          if (is_held && body.find(" " + name) != std::string::npos) ++named;
        }
        named_at_most += std::min(held, 5);
        EXPECT_TRUE(body.ends_with(". 'tovrel list' shows them.") ||
                    body.ends_with(". 'tovrel list' shows it."))
            << body;
      }
      if (verified != std::string::npos) accounted += std::stoi(body.substr(verified));
    }
    EXPECT_EQ(named, named_at_most);
    EXPECT_GE(summaries, 1);
    EXPECT_EQ(accounted, kFiles);
    download("lone.txt", false);
    const auto after = desktop.history(received.size() + 1);
    ASSERT_EQ(after.size(), received.size() + 1);
    EXPECT_EQ(after.back().body, test::verified_text("lone.txt"));
    stop();
  }
  expect_all_ended(pids);
}

TEST_F(TovrelDesktop, AHeldInstallerAsTheUserSeesIt) {
  // TOVREL_SCREENSHOT names where to keep the picture (the README shows one).
  const char* keep = std::getenv("TOVREL_SCREENSHOT");
  const std::string picture = keep ? keep : dir_ / "notification.png";
  std::vector<pid_t> pids;
  {
    Desktop desktop;
    pids = desktop.pids();
    start(desktop.environment());
    ASSERT_EQ(desktop.history(1).size(), 1u);  // the start-up alert, closed
    download("setup.sh", true);
    ASSERT_TRUE(test::wait_until([&] { return desktop.displayed() == 1; }));
    // The screen is black but for what dunst draws; once drawn, the cut-down
    // picture is the notification itself.
    int width = 0;
    int height = 0;
    ASSERT_TRUE(test::wait_until([&] {
      if (!desktop.screenshot(picture)) return false;
      auto [status, size] = test::run_capture({"identify", "-format", "%w %h", picture}, {});
      return status == 0 && std::sscanf(size.c_str(), "%d %d", &width, &height) == 2 &&
             width > 200 && height > 40;
    })) << width
        << "x" << height;
    stop();
  }
  expect_all_ended(pids);
}

TEST_F(TovrelDesktop, WithoutADaemonOrABusTheAlertLineStillFollows) {
  for (bool with_bus : {true, false}) {
    SCOPED_TRACE(with_bus ? "a bus without a notification daemon" : "no bus at all");
    std::vector<pid_t> pids;
    {
      Desktop desktop(/*with_daemon=*/false);
      pids = desktop.pids();
      auto environment = desktop.environment();
      if (!with_bus) environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir_ / "no-bus");
      start(environment);
      download("notes.txt", false);
      const auto lines = program_->lines();
      EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
                (std::vector<std::string>{"Dectected New file: " + downloads_ + "/notes.txt",
                                          "[ALERT] 'notes.txt' has been verified.",
                                          "This file may be used as intended."}));
      // notify-send ran, failed and said why on the error stream; that is no
      // error of the program's.
      EXPECT_TRUE(test::wait_until([&] { return !program_->errors().empty(); }));
      EXPECT_FALSE(any_line_starts_with("[Linux Alert Error]"));
      stop();
      std::filesystem::remove(downloads_ + "/notes.txt");
      expected_lines_ = 3;
    }
    expect_all_ended(pids);
  }
}

}  // namespace
}  // namespace tovrel
