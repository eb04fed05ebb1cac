// What only the Windows build has: its monitor, move, process start, toast,
// console and home, run for real under wine.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

#include "core/filescanner.hpp"
#include "core/logger.hpp"
#include "core/notifier.hpp"
#include "core_fakes.hpp"
#include "monitor_fixture.hpp"
#include "platform/console.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"
#include "platform/win32.hpp"
#include "support.hpp"
#include "watch/monitor.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using test::Seen;
namespace fs = std::filesystem;

// Windows takes both the slash and the backslash as path separators, so the fixture is given the
// two of them.
class WindowsMonitoring : public test::MonitorFixture {
 protected:
  WindowsMonitoring() : MonitorFixture("/\\") {}
};

// Nothing waits between a folder and its file, nor between one round and the next: all 120 files
// are made before the one settle(), so the monitor has to keep up with folders that are filled
// while it is still learning of them.
TEST_F(WindowsMonitoring, FilesMadeRightAfterTheirFoldersAtEveryDepth) {
  start();
  std::vector<std::string> expected;
  for (int depth : {1, 3, 5}) {
    for (int i = 0; i < 40; ++i) {
      std::string folder = "d" + std::to_string(depth) + "-" + std::to_string(i);
      // The "d" folder is itself the first level, so counting starts at 1: depth 1 adds nothing,
      // while depth 3 with i = 7 gives "d3-7/l1/l2/setup.exe".
      for (int level = 1; level < depth; ++level) folder += "/l" + std::to_string(level);
      test::make_dirs(root_ + "/" + folder);
      test::write_file(root_ + "/" + folder + "/setup.exe");
      expected.push_back(folder + "/setup.exe");
    }
  }
  settle();
  EXPECT_EQ(created_files_but_markers(), once_each(expected));
}

// Of the 40 files expected, the 20 named a.exe exist before the monitor starts and come in with a
// single rename of the top folder. Windows tells of that folder alone, so they are found only if
// the tree that arrived is read.
TEST_F(WindowsMonitoring, ATreeMovedInAndFilesAddedToItAtOnce) {
  std::vector<std::string> expected;
  for (int d = 0; d < 20; ++d) {
    const std::string inner = "tree/f" + std::to_string(d) + "/inner";
    test::make_dirs(dir_ / inner);
    test::write_file(dir_ / (inner + "/a.exe"));
    expected.push_back(inner + "/a.exe");
    expected.push_back(inner + "/later.exe");
  }
  start();
  fs::rename(test::as_path(dir_ / "tree"), test::as_path(root_ + "/tree"));
  // These are written while the moved tree may still be being read, so a file can be met both by
  // that reading and by its own event.
  for (int d = 0; d < 20; ++d) {
    test::write_file(root_ + "/tree/f" + std::to_string(d) + "/inner/later.exe");
  }
  settle();
  EXPECT_EQ(created_files_but_markers(), once_each(expected));
  // The source lies outside the watched root, so the folder is told as created, not as moved.
  EXPECT_TRUE(recorder_.saw({"created", "tree", true}));
}

TEST_F(WindowsMonitoring, ADownloadRenamedIntoPlaceIsAMove) {
  start();
  test::write_file(root_ + "/setup.exe.crdownload");
  // Lets the creation under the partial name be taken in first, so that the rename is of a file
  // already known.
  settle();
  fs::rename(test::as_path(root_ + "/setup.exe.crdownload"), test::as_path(root_ + "/setup.exe"));
  settle();
  EXPECT_TRUE(recorder_.saw({"moved", "setup.exe.crdownload -> setup.exe", false}));
  // A creation told as well as the move would announce the same file twice.
  EXPECT_FALSE(recorder_.saw({"created", "setup.exe", false}));
}

// A program and an installer package made by their own tools (mingw,
// msibuild), under names that say nothing: each is held once whole, with
// the line that says what it is; a text beside them is verified.
TEST(WindowsQuarantine, AProgramOrAnInstallerIsHeldWhateverItsName) {
  test::TempDir dir;
  const std::string downloads = dir / "Downloads";
  const std::string held = dir / "held";
  test::make_dirs(downloads);
  const struct {
    const char* sample;
    const char* name;
    const char* line;
  } cases[] = {
      {"pe-program.exe", "invoice.pdf",
       "Tovrel held 'invoice.pdf': it is a Windows program (PE executable), whatever its name."},
      {"installer.msi", "package.dat",
       "Tovrel held 'package.dat': it is a Windows installer package (MSI), whatever its "
       "name."},
      {nullptr, "notes.txt", "[ALERT] 'notes.txt' has been verified."},
  };
  test::ScreeningRig rig(held);
  for (const auto& c : cases) {
    const std::string file = downloads + "/" + c.name;
    // The bytes come from the sample and the name from the case: pe-program.exe is written as
    // invoice.pdf, so the name gives no hint of what it is.
    test::write_file(file, c.sample ? test::read_file(std::string(TOVREL_SAMPLES) + "/" + c.sample)
                                    : std::string("notes"));
    rig.screening.filescan(file);
    // The verdict may come after filescan() returns, so its line is waited for. It is looked for
    // among all lines, because one rig and its console serve the three cases.
    ASSERT_TRUE(test::wait_until([&] {
      const auto lines = rig.console.lines();
      return std::find(lines.begin(), lines.end(), c.line) != lines.end();
    })) << c.name;
    EXPECT_EQ(test::entry_exists(held + "/" + c.name), c.sample != nullptr) << c.name;
  }
}

TEST(WindowsQuarantine, AHeldFileIsNeverReplacedAndNamesKeepTheirLetters) {
  test::TempDir dir;
  const std::string downloads = dir / "Downloads";
  const std::string held = dir / "held";
  test::make_dirs(downloads);
  // The third name is spelled in UTF-8 bytes, "Grüße" and an emoji. Its literal is split after
  // \x9F because the "e" that follows is a hex digit and would be read as part of the escape.
  const struct {
    std::string name;
    std::string content;
    std::string held_as;
  } cases[] = {
      {"setup.exe", "first", "setup.exe"},
      {"setup.exe", "second", "setup (1).exe"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xF0\x9F\x8E\x89.exe",
       "third",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xF0\x9F\x8E\x89.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held_as);
    test::write_file(downloads + "/" + c.name, c.content);
    // A new rig for each case: the one that meets the second setup.exe did not hold the first, so
    // "setup (1).exe" has to come from what is in the held folder.
    test::ScreeningRig rig(held);
    const auto where = rig.screening.quarantine(downloads + "/" + c.name);
    ASSERT_TRUE(where);
    EXPECT_EQ(*where, held + "/" + c.held_as);
    EXPECT_EQ(test::read_file(*where), c.content);
    EXPECT_FALSE(test::entry_exists(downloads + "/" + c.name));
    // Marked as come from the Internet: Windows warns before running it.
    EXPECT_EQ(test::read_file(*where + ":Zone.Identifier"), "[ZoneTransfer]\r\nZoneId=3\r\n");
  }
  // Read again after the loop, since the check inside it ran before the second setup.exe arrived.
  EXPECT_EQ(test::read_file(held + "/setup.exe"), "first");
}

// One alert of two lines gives two lines of output, with "[ALERT]" before the first alone.
TEST(WindowsAlerts, TheToastIsShownAndTheAlertLineFollows) {
  const HostRules rules = HostRules::here();
  ASSERT_EQ(rules.system(), "Windows");
  test::CaptureStdout out;
  StandardOutput console;
  const auto notifier = system_notifier(rules);
  ASSERT_TRUE(notifier);
  Alerts alerts(rules, console, notifier.get());
  alerts.ualerts("'setup.exe' has been verified.\nThis file may be used as intended.");
  alerts.end_alerts(0s);
  EXPECT_EQ(out.lines(), (std::vector<std::string>{"[ALERT] 'setup.exe' has been verified.",
                                                   "This file may be used as intended."}));
}

// The raw text is compared, not split lines, so a change of code page or an ending other than a
// lone "\n" would show.
TEST(WindowsConsole, EmojiAndAccentsComeOutAsUtf8) {
  test::CaptureStdout out;
  ASSERT_TRUE(platform::write_line(platform::StandardStream::out,
                                   "\xF0\x9F\x93\xA3 Tovrel Alert, na\xC3\xAFve"));
  EXPECT_EQ(out.text(), "\xF0\x9F\x93\xA3 Tovrel Alert, na\xC3\xAFve\n");
}

// Windows starts a program with one command line, not a list, so each argument must be quoted such
// that the child splits it back. The hard cases are here: an empty argument, inner quotes, and a
// last backslash, which undoubled would escape the closing quote.
TEST(WindowsProcess, EachArgumentArrivesAsItWasGiven) {
  test::TempDir dir;
  const std::string file = dir / "arguments";
  ASSERT_EQ(::_wputenv_s(L"TOVREL_ARGUMENTS_FILE", platform::widen(file).c_str()), 0);
  const std::vector<std::string> arguments = {"\xF0\x9F\x93\xA3 Tovrel Alert",
                                              "two words",
                                              "a \"quoted\" word",
                                              "back\\slash",
                                              "ends in a backslash\\",
                                              "\\\"",
                                              "",
                                              "na\xC3\xAFve; $(x) & y"};
  std::vector<std::string> argv = {"print_arguments"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // Declared before programs, and so destroyed after it, because the callback writes to it by
  // reference.
  bool ended = false;
  platform::Programs programs;
  ASSERT_TRUE(programs.start(argv, 60s, [&](const platform::Ended&) { ended = true; }));
  programs.end(60s);
  EXPECT_TRUE(ended);
  std::vector<std::string> received;
  const std::string text = test::read_file(file);
  // Each argument ends in a NUL, which none can contain. An empty one shows as a NUL right at
  // start: "a\0\0b\0" gives "a", "" and "b".
  for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos;
       start = end + 1) {
    received.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(received, arguments);
}

TEST(WindowsProcess, AProgramThatIsNotThereIsNoSuchFile) {
  platform::Programs programs;
  // The failure is start()'s own result, as an errno value and not a Windows error code.
  EXPECT_EQ(programs.start({"no-such-tool-anywhere"}, 1s, [](const platform::Ended&) {}).error(),
            ENOENT);
}

// Variables are read in UTF-16, so a home with letters outside the ANSI code
// page is right.
TEST(WindowsHome, FromUserprofileElseHomedriveAndHomepath) {
  // A variable that was not set is saved as empty, and putting that back unsets it again.
  const std::wstring saved = ::_wgetenv(L"USERPROFILE") ? ::_wgetenv(L"USERPROFILE") : L"";
  ASSERT_EQ(::_wputenv_s(L"USERPROFILE", L"C:\\Users\\Zo\u00EB \u6771"), 0);
  // Just the "~" is replaced: the slash after it stays as written, beside the backslashes of the
  // home.
  EXPECT_EQ(platform::expand_home_relative("~/Downloads"),
            "C:\\Users\\Zo\xC3\xAB \xE6\x9D\xB1/Downloads");
  ASSERT_EQ(::_wputenv_s(L"USERPROFILE", L""), 0);  // unset
  ASSERT_EQ(::_wputenv_s(L"HOMEDRIVE", L"D:"), 0);
  ASSERT_EQ(::_wputenv_s(L"HOMEPATH", L"\\Users\\me"), 0);
  // The two are joined as they are, "D:" and "\Users\me", with no separator put between.
  EXPECT_EQ(platform::home_directory(), "D:\\Users\\me");
  ::_wputenv_s(L"USERPROFILE", saved.c_str());
}

}  // namespace
}  // namespace tovrel
