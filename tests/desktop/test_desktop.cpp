#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "core/notifier.hpp"
#include "core_fakes.hpp"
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
  std::size_t expected_lines_ = test::kStartLines;
  std::unique_ptr<Program> program_;
};

// A program and everything it starts, in a process group of its own (setsid
// makes it the leader), all ended together when it goes.
class ProcessGroup {
 public:
  ProcessGroup(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& environment, const std::string& log) {
    std::vector<std::string> in_group = {"setsid"};
    in_group.insert(in_group.end(), argv.begin(), argv.end());
    leader_ = test::spawn(in_group, environment, log);
  }
  ~ProcessGroup() { end(); }
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;

  // True once no process of the group is left.
  bool end() {
    if (leader_ > 0) {
      ::kill(-leader_, SIGTERM);
      int status = 0;
      if (!test::wait_until([&] { return ::waitpid(leader_, &status, WNOHANG) == leader_; })) {
        ::kill(-leader_, SIGKILL);
        ::waitpid(leader_, &status, 0);
      }
      // Its helpers may outlive it for a moment.
      ::kill(-leader_, SIGKILL);
      group_ = leader_;
      leader_ = -1;
    }
    return test::wait_until([&] { return ::kill(-group_, 0) != 0 && errno == ESRCH; });
  }

 private:
  pid_t leader_ = -1;
  pid_t group_ = -1;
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
      expected.push_back(c.held ? held_message(name) : verified_message(name));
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

// Tovrel's own notices, as the real notify-send gives them to a real
// daemon: each says it is Tovrel's, with its icon found by name in the
// desktop's theme; a critical one stays until it is dismissed, the others
// go by themselves; the alerts every system gets alike say nothing more
// than their title and message.
TEST_F(TovrelDesktop, TovrelsOwnNoticesLookAsTheDesktopHasThem) {
  const Notice notices[] = {Notice::alert,   Notice::not_held,     Notice::released,
                            Notice::finding, Notice::scanner_away, Notice::scanner_back,
                            Notice::stopped, Notice::summary,      Notice::urgent_summary};
  std::vector<pid_t> pids;
  {
    Desktop desktop;
    pids = desktop.pids();
    // The notifier is this process's: it reaches the test's desktop.
    const auto environment = desktop.environment();
    std::map<std::string, std::optional<std::string>> saved;
    for (const auto& [name, value] : environment) {
      const char* was = std::getenv(name.c_str());
      saved[name] = was ? std::optional<std::string>(was) : std::nullopt;
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    const HostRules rules("Linux");
    test::RecordedConsole console;
    const auto notifier = system_notifier(rules);
    // Tovrel's own notices end notify-send's options before the title: a
    // message that begins as an option would is still the message.
    const auto message = [&](std::size_t i) {
      return (look_of(notices[i]) ? "-n " : "n ") + std::to_string(i) + " <i>&";
    };
    for (std::size_t i = 0; i < std::size(notices); ++i) {
      Alerts alerts(rules, console, notifier.get());
      alerts.notice(message(i), notices[i]);
      alerts.end_alerts(10s);
      ASSERT_EQ(desktop.history(i + 1).size(), i + 1) << i;
    }
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    const auto received = desktop.history(std::size(notices));
    ASSERT_EQ(received.size(), std::size(notices));
    for (std::size_t i = 0; i < received.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(received[i].summary, kTitle);
      EXPECT_EQ(test::shown_text(received[i].message), kTitle + "\n" + message(i));
      const auto look = look_of(notices[i]);
      if (!look) {
        // (dunst gives it the icon it has for its urgency.)
        EXPECT_EQ(received[i].appname, "notify-send");
        EXPECT_NE(received[i].timeout, 0);
        continue;
      }
      EXPECT_EQ(received[i].appname, "Tovrel");
      EXPECT_TRUE(received[i].icon.ends_with("/" + std::string(look->icon) + ".png"))
          << received[i].icon;
      EXPECT_EQ(received[i].timeout == 0, look->critical) << received[i].timeout;
    }
    EXPECT_EQ(console.lines(), std::vector<std::string>{});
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
      const auto at = std::find(lines.begin(), lines.end(), detected_line(path));
      ASSERT_NE(at, lines.end()) << name;
      auto alert = test::split_lines(held ? held_message(name) : verified_message(name));
      alert[0] = "[ALERT] " + alert[0];
      // A verdict by content comes once the file is whole: after its own
      // line, not always next to it; its alert's lines stay together.
      const auto told = std::find(at, lines.end(), alert[0]);
      ASSERT_NE(told, lines.end()) << name;
      EXPECT_EQ(std::vector<std::string>(told, told + alert.size()), alert) << name;
    }
    // The burst is summed up once it is calm: every file is accounted for,
    // by a notification of its own or by a summary.
    int named = 0;
    int named_at_most = 0;
    int accounted = 0;
    int summaries = 0;
    const std::string held_summary = "\xF0\x9F\x93\xACTovrel has held ";
    const std::string verified_summary = "Tovrel has verified ";
    const auto account = [&](const std::vector<test::Notification>& received) {
      named = named_at_most = accounted = summaries = 0;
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
      return accounted;
    };
    std::vector<test::Notification> received;
    EXPECT_TRUE(test::wait_until(
        [&] {
          received = desktop.history(1);
          return account(received) >= kFiles;
        },
        30s));
    EXPECT_LT(received.size(), static_cast<std::size_t>(kFiles / 10));
    EXPECT_EQ(named, named_at_most);
    EXPECT_GE(summaries, 1);
    EXPECT_EQ(accounted, kFiles);
    download("lone.txt", false);
    const auto after = desktop.history(received.size() + 1);
    ASSERT_EQ(after.size(), received.size() + 1);
    EXPECT_EQ(after.back().body, verified_message("lone.txt"));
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
      EXPECT_EQ(std::vector<std::string>(lines.begin() + test::kStartLines, lines.end()),
                (std::vector<std::string>{detected_line(downloads_ + "/notes.txt"),
                                          "[ALERT] 'notes.txt' has been verified.",
                                          "This file may be used as intended."}));
      // notify-send ran, failed and said why on the error stream; that is no
      // error of the program's.
      EXPECT_TRUE(test::wait_until([&] { return !program_->errors().empty(); }));
      EXPECT_FALSE(any_line_starts_with("[Linux Alert Error]"));
      stop();
      std::filesystem::remove(downloads_ + "/notes.txt");
      expected_lines_ = test::kStartLines;
    }
    expect_all_ended(pids);
  }
}

// A real Chromium downloads an installer and a document from a web site
// into Downloads, through its own temporary names: a hidden
// ".org.chromium.Chromium.XXXXXX", then "Unconfirmed NNN.crdownload", then
// the real name, with an empty file of that name made just before the
// rename over it. The user is told of the two files by their own names and
// of nothing else.
TEST_F(TovrelDesktop, AChromiumDownloadIsToldOnlyByTheNameItEndsWith) {
  const std::string script = "#!/bin/sh\necho installing\n";
  const std::string pdf = "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n";
  test::make_dirs(dir_ / "site");
  test::write_file(dir_ / "site/setup.sh", script);
  test::write_file(dir_ / "site/report.pdf", pdf);
  // Both links followed as the page loads; "download" saves each instead of
  // showing it.
  test::write_file(dir_ / "site/index.html",
                   "<!doctype html><a id=a href=setup.sh download>a</a>"
                   "<a id=b href=report.pdf download>b</a>"
                   "<script>a.click(); b.click();</script>\n");
  const std::string port_file = dir_ / "port";
  ProcessGroup server({"python3", "-c",
                       "import http.server, functools, os, sys\n"
                       "handler = functools.partial(http.server.SimpleHTTPRequestHandler, "
                       "directory=sys.argv[1])\n"
                       "server = http.server.HTTPServer(('127.0.0.1', 0), handler)\n"
                       "open(sys.argv[2] + '.tmp', 'w').write(str(server.server_port))\n"
                       "os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n"
                       "server.serve_forever()\n",
                       dir_ / "site", port_file},
                      {{"PATH", "/usr/bin:/bin"}}, dir_ / "server.log");
  ASSERT_TRUE(test::wait_until([&] { return test::entry_exists(port_file); }));
  const std::string site = "http://127.0.0.1:" + test::read_file(port_file);

  // A profile of its own that saves into Downloads without asking, lets a
  // page save more than one file, and takes a shell script from this site
  // without holding it back as dangerous ("Unconfirmed" until the user
  // keeps it), as an administrator's exemption does.
  const std::string profile = dir_ / "chromium";
  test::make_dirs(profile + "/Default");
  test::write_file(profile + "/Default/Preferences",
                   "{\"download\": {\"default_directory\": \"" + downloads_ +
                       "\", \"prompt_for_download\": false, \"directory_upgrade\": true},"
                       " \"downloads\": {\"exempt_domain_filetype_pair_from_file_type_downloads_"
                       "warnings\": [{\"file_extension\": \"sh\", \"domains\": [\"" +
                       site +
                       "\"]}]},"
                       " \"profile\": {\"default_content_setting_values\": "
                       "{\"automatic_downloads\": 1}}}\n");
  test::make_dirs(dir_ / "tmp");

  std::vector<pid_t> pids;
  {
    Desktop desktop;
    pids = desktop.pids();
    start(desktop.environment());
    ASSERT_EQ(desktop.history(1).size(), 1u);

    auto environment = desktop.environment();
    environment["TMPDIR"] = dir_ / "tmp";  // what it leaves there goes with the test
    // As root in a container it runs only without its sandbox.
    ProcessGroup chromium({"chromium", "--headless=new", "--no-sandbox",
                           "--user-data-dir=" + profile, "--no-first-run", "--disable-gpu",
                           "--password-store=basic", "--use-mock-keychain", site + "/index.html"},
                          environment, dir_ / "chromium.log");
    // Done once Downloads holds the document alone, no temporary name left,
    // and the installer, whole, is held (under whatever name).
    const std::string quarantine = home_ + "/.tovrelquarantine";
    const auto installer_held = [&] {
      for (const auto& name : test::list_names(quarantine)) {
        if (test::read_file(quarantine + "/" + name) == script) return true;
      }
      return false;
    };
    const bool downloaded = test::wait_until(
        [&] {
          return test::list_names(downloads_) == std::vector<std::string>{"report.pdf"} &&
                 installer_held();
        },
        60s);
    ASSERT_TRUE(downloaded) << ::testing::PrintToString(test::list_names(downloads_));
    EXPECT_TRUE(chromium.end());
    EXPECT_EQ(test::list_names(quarantine), std::vector<std::string>{"setup.sh"});
    EXPECT_EQ(test::read_file(quarantine + "/setup.sh"), script);
    EXPECT_EQ(test::read_file(downloads_ + "/report.pdf"), pdf);

    ASSERT_TRUE(program_->wait_for_lines(test::kStartLines + 4 + 3));
    // Every notifier has run before the program stops, so that the history
    // holds whatever it was ever told (one that ends may start another, so
    // it is looked at twice).
    auto settled = [&] { return test::children_of(program_->pid()).empty(); };
    ASSERT_TRUE(
        test::wait_until([&] { return settled() && desktop.received() >= 3 && settled(); }));
    stop();
    const auto received = desktop.history(3);
    std::string bodies;
    for (const auto& notification : received) bodies += notification.body + "\n--\n";
    for (const auto& line : program_->lines()) bodies += line + "\n";
    ASSERT_EQ(received.size(), 3u) << bodies;
    EXPECT_EQ(received[0].body, kStartMessage);
    EXPECT_EQ(
        (std::multiset<std::string>{received[1].body, received[2].body}),
        (std::multiset<std::string>{held_message("setup.sh"), verified_message("report.pdf")}));

    // Each file's lines, in whichever order the two came; nothing of a
    // temporary name.
    std::multiset<std::string> expected = {detected_line(downloads_ + "/setup.sh"),
                                           detected_line(downloads_ + "/report.pdf")};
    for (const std::string& text : {held_message("setup.sh"), verified_message("report.pdf")}) {
      auto alert = test::split_lines(text);
      alert[0] = "[ALERT] " + alert[0];
      expected.insert(alert.begin(), alert.end());
    }
    // And the guard's end, once it was stopped.
    expected.insert(stopped_line(downloads_));
    const auto lines = program_->lines();
    EXPECT_EQ(std::multiset<std::string>(lines.begin() + test::kStartLines, lines.end()), expected);
    EXPECT_EQ(program_->errors(), "");
  }
  expect_all_ended(pids);
}

}  // namespace
}  // namespace tovrel
