/*
 * Runs the notifier of each system against shell scripts that stand in for the real desktop tools,
 * then checks two outputs: the argument lists the scripts logged and the lines that reached the
 * console. The system is picked by the name given to HostRules, so one host can exercise the
 * Linux, macOS, Windows and unknown cases. A test installs the scripts it wants, raises alerts,
 * waits for them to end and only then reads the log. PATH and TOOL_LOG belong to the whole
 * process, so the fixture sets them before each test and resets them after it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "core/logger.hpp"
#include "core/notifier.hpp"
#include "core_fakes.hpp"
#include "support.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using test::read_tool_log;

const std::string kTitle = "\xF0\x9F\x93\xA3 Tovrel Alert";

// Each system's notifier, with stand-in tools on a PATH of their own; each
// records its argv, and where its stdin leads, so the tests see exactly what
// was run and how.
class AlertTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv gives null when PATH is unset, and a std::string must not be assigned null. The old
    // value has to be saved before PATH is replaced below.
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    test::make_dirs(dir_ / "bin");
    log_ = dir_ / "tool.log";
    ::setenv("TOOL_LOG", log_.c_str(), 1);
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("TOOL_LOG");
  }
  void install(const std::string& tool, const std::string& extra = "") {
    test::write_script(dir_ / ("bin/" + tool),
                       "/bin/readlink /proc/$$/fd/0 > \"$TOOL_LOG.stdin\"\n"
                       "printf '%s\\0' \"$#\" \"$@\" >> \"$TOOL_LOG\"\n" +
                           extra);
  }
  // One alert on the system called `os`, and what it wrote once its
  // notifier has ended.
  std::vector<std::string> alert(const std::string& os, const std::string& message) {
    const HostRules rules(os);
    test::RecordedConsole console;
    // Alerts gets a bare pointer to the notifier, so the notifier is declared first and outlives
    // it.
    const auto notifier = system_notifier(rules);
    tovrel::Alerts alerts(rules, console, notifier.get());
    alerts.ualerts(message);
    alerts.end_alerts(10s);
    return console.lines();
  }

  test::TempDir dir_;
  std::string log_;
  std::string saved_path_;
};

TEST_F(AlertTools, LinuxRunsNotifySendWithTitleAndMessage) {
  install("notify-send");
  // The line end in the message splits the console output into two lines, with the prefix on the
  // first only, while the tool gets the message as one argument.
  auto lines = alert("Linux", "'a.txt' has been verified.\nThis file may be used as intended.");
  EXPECT_EQ(lines, (std::vector<std::string>{"[ALERT] 'a.txt' has been verified.",
                                             "This file may be used as intended."}));
  auto runs = read_tool_log(log_);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0],
            (std::vector<std::string>{
                kTitle, "'a.txt' has been verified.\nThis file may be used as intended."}));
  EXPECT_EQ(test::read_file(log_ + ".stdin"), "/dev/null\n");
}

// The alerts every system gets alike keep notify-send's two arguments;
// Tovrel's own notices say whose they are, with an icon and an urgency, as
// one table has them.
TEST_F(AlertTools, TovrelsOwnNoticesSayWhoseTheyAreOnLinux) {
  install("notify-send");
  const HostRules rules("Linux");
  test::RecordedConsole console;
  const auto notifier = system_notifier(rules);
  const struct {
    Notice notice;
    std::vector<std::string> options;  // before the title and the message
  } cases[] = {
      {Notice::alert, {}},
      {Notice::not_held, {"--app-name=Tovrel", "--icon=dialog-warning", "--urgency=critical"}},
      {Notice::released, {"--app-name=Tovrel", "--icon=dialog-warning", "--urgency=normal"}},
      {Notice::finding, {"--app-name=Tovrel", "--icon=dialog-warning", "--urgency=critical"}},
      {Notice::scanner_away, {"--app-name=Tovrel", "--icon=security-low", "--urgency=normal"}},
      {Notice::scanner_back, {"--app-name=Tovrel", "--icon=security-high", "--urgency=normal"}},
      {Notice::stopped, {"--app-name=Tovrel", "--icon=dialog-error", "--urgency=critical"}},
      {Notice::summary, {"--app-name=Tovrel", "--icon=dialog-information", "--urgency=normal"}},
      {Notice::urgent_summary,
       {"--app-name=Tovrel", "--icon=dialog-warning", "--urgency=critical"}},
  };
  // Each case gets its own Alerts and waits for it to end, so the runs land in the log in table
  // order and can be compared by index.
  for (const auto& c : cases) {
    tovrel::Alerts alerts(rules, console, notifier.get());
    alerts.notice("<b>x</b>", c.notice);
    alerts.end_alerts(10s);
  }
  const auto runs = read_tool_log(log_);
  ASSERT_EQ(runs.size(), std::size(cases));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    auto expected = cases[i].options;
    // The "--" that closes the options is expected only where there are options; a plain alert has
    // just the title and the message.
    if (!expected.empty()) expected.push_back("--");
    expected.push_back(kTitle);
    // Angle brackets must arrive as entities, so that a name holding <b> is shown as text and not
    // taken as markup.
    expected.push_back("&lt;b&gt;x&lt;/b&gt;");
    EXPECT_EQ(runs[i], expected);
  }
  // notice() goes to the desktop only; nothing is written to the console.
  EXPECT_EQ(console.lines(), std::vector<std::string>{});
}

TEST_F(AlertTools, NotifySendShowsTheNameAsItIsOnDisk) {
  install("notify-send");
  // These names hold real backslashes: "new\\nline.sh" is a backslash followed by the letter n,
  // not a line end. The last one puts a backslash right before the closing quote mark of the
  // message.
  const std::vector<std::string> names = {"a\\b.sh",     "new\\nline.sh", "tab\\t\\\\x.sh",
                                          "oct\\101.sh", "quote\\\"s.sh", "end\\"};
  for (const auto& name : names) {
    alert("Linux", "'" + name + "' has been verified.");
  }
  auto runs = read_tool_log(log_);
  ASSERT_EQ(runs.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_EQ(runs[i].size(), 2u);
    // The raw argument may carry extra escaping, so the comparison is made on the text after
    // notify-send's own unescaping.
    EXPECT_EQ(test::as_notify_send_shows(runs[i][1]), "'" + names[i] + "' has been verified.");
  }
}

TEST_F(AlertTools, LinuxWithoutNotifySendSaysSoThenAlerts) {
  // Nothing is installed, so the search of PATH fails. The error line comes before the alert,
  // which is still written.
  auto lines = alert("Linux", "hello");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[Linux Alert Error] [Errno 2] No such file or directory: 'notify-send'",
                       "[ALERT] hello"}));
}

TEST_F(AlertTools, AToolThatFailsAfterStartingIsNoError) {
  // The script logs its run before it exits with 1, so the log proves that it started, and the
  // console shows no error for it.
  install("notify-send", "echo 'no daemon' >&2; exit 1");
  EXPECT_EQ(alert("Linux", "hello"), (std::vector<std::string>{"[ALERT] hello"}));
  EXPECT_EQ(read_tool_log(log_).size(), 1u);
}

TEST_F(AlertTools, MacOSRunsOneAppleScriptStatement) {
  install("osascript");
  // Inside the AppleScript string each backslash and each double quote gains a backslash, so \"
  // becomes \\\". Left bare, a quote would end the string early and the rest would be read as
  // script. The & and the single quotes pass unchanged.
  const std::string message = "'say \"hi\" \\ \" & quit \\\".sh' has been verified.";
  EXPECT_EQ(alert("Darwin", message), (std::vector<std::string>{"[ALERT] " + message}));
  auto runs = read_tool_log(log_);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{
                         "-e",
                         "display notification \"'say \\\"hi\\\" \\\\ \\\" & quit \\\\\\\".sh' has "
                         "been verified.\" with title \"" +
                             kTitle + "\""}));
}

TEST_F(AlertTools, MacOSWithoutOsascript) {
  auto lines = alert("Darwin", "hello");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[macOS Alert Error] [Errno 2] No such file or directory: 'osascript'",
                       "[ALERT] hello"}));
}

TEST_F(AlertTools, WindowsToastIsUnavailableHere) {
  EXPECT_EQ(alert("Windows", "hello"),
            (std::vector<std::string>{
                "[Windows Alert Error] toast notifications are not available on this system",
                "[ALERT] hello"}));
}

TEST_F(AlertTools, AnyOtherSystemWritesTheMessageTwice) {
  // Both tools are installed so that the missing log means something: either script would have
  // created it had it been run.
  install("notify-send");
  install("osascript");
  // Three lines come out twice, six in all: first behind "[Unknown OS]", which has no space after
  // it, then behind "[ALERT] ".
  EXPECT_EQ(
      alert("FreeBSD", "one\ntwo\nthree"),
      (std::vector<std::string>{"[Unknown OS]one", "two", "three", "[ALERT] one", "two", "three"}));
  EXPECT_FALSE(test::entry_exists(log_));
}

}  // namespace
}  // namespace tovrel
