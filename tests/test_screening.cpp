/*
 * Checks what is decided from a file's name alone, and the messages and held names that follow.
 * HostRules takes the system as a string, so the rules of every system are tested on whichever one
 * runs the tests. The same rules then tell where a path's folder part ends and which names are
 * unfinished downloads. One test ties all this to the real host, through system_name and
 * suspiciousfile.
 */
#include <gtest/gtest.h>

#include "core/filescanner.hpp"
#include "core/host_rules.hpp"
#include "core/names.hpp"
#include "core/verdict_texts.hpp"
#include "platform/host.hpp"

namespace tovrel {
namespace {

// The verdict expected on each system. `linux_` has its underscore because GCC predefines a macro
// `linux` in its GNU modes.
struct Verdicts {
  const char* path;
  bool windows, darwin, linux_, other;
};

TEST(Screening, ExtensionTableOfEverySystem) {
  // Only the last extension of the last part counts, in either case: photo.jpg.exe is suspicious
  // on Windows, setup.sh.part nowhere. Leading dots start no extension, so ".sh" and "..run" have
  // none.
  const Verdicts cases[] = {
      {"/d/Setup.EXE", true, false, false, false},
      {"/d/install.sh", false, true, true, true},
      {"/d/game.run", false, false, true, false},
      {"/d/tool.bin", false, false, true, true},
      {"/d/App.DMG", false, true, false, false},
      {"/d/Kit.pkg", false, true, false, false},
      {"/d/lib.dll", true, false, false, false},
      {"/d/.sh", false, false, false, false},
      {"/d/..run", false, false, false, false},
      {"/d/.profile.sh", false, true, true, true},
      {"/d/README", false, false, false, false},
      {"/d/archive.tar.gz", false, false, false, false},
      {"/d/photo.jpg.exe", true, false, false, false},
      {"/d/setup.sh.part", false, false, false, false},
      {"/d/dir.sh/notes.txt", false, false, false, false},
      {"/d/trailing.", false, false, false, false},
      // The Kelvin sign lower-cases to "k".
      {"/d/Kit.P\xE2\x84\xAAG", false, true, false, false},
  };
  const HostRules windows("Windows");
  const HostRules darwin("Darwin");
  const HostRules linux_("Linux");
  const HostRules other("FreeBSD");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(windows.suspicious(c.path), c.windows);
    EXPECT_EQ(darwin.suspicious(c.path), c.darwin);
    EXPECT_EQ(linux_.suspicious(c.path), c.linux_);
    EXPECT_EQ(other.suspicious(c.path), c.other);
  }
}

TEST(Screening, OnWindowsBothSeparatorsEndTheFolderPart) {
  const HostRules windows("Windows");
  EXPECT_TRUE(windows.suspicious("C:\\Users\\me\\Downloads\\setup.exe"));
  // Here tool.exe is a folder, and the file is readme, without an extension.
  EXPECT_FALSE(windows.suspicious("C:\\Users\\me\\Downloads\\tool.exe\\readme"));
  EXPECT_EQ(windows.base_name("C:\\Users\\me/Downloads\\setup.exe"), "setup.exe");
  // Elsewhere a backslash is part of the name.
  EXPECT_EQ(HostRules("Linux").base_name("/home/me/Downloads/a\\b.sh"), "a\\b.sh");
}

// Which names are a download still under way: never told, on Linux
// (Chromium's hidden temporary file is a Linux one) and on Windows.
TEST(Screening, NamesOfDownloadsUnderWay) {
  // Chromium's names need exactly six letters or digits at the end: "a1-2c3" has six characters,
  // but one is a dash.
  const struct {
    const char* name;
    bool linux_, windows;
  } cases[] = {
      {"setup.sh.crdownload", true, true},
      {"Unconfirmed 123.CRDOWNLOAD", true, true},
      {"Ab3d.sh.part", true, true},
      {"video.mp4.!qB", true, true},
      {"iso.partial", true, true},
      {".org.chromium.Chromium.a1B2c3", true, false},
      {".com.google.Chrome.XyZ123", true, false},
      {".org.chromium.Chromium.a1B2c", false, false},  // not six characters
      {".org.chromium.Chromium.a1-2c3", false, false},
      {".com.example", false, false},
      {".part", false, false},  // no extension: a hidden file named so
      {"part", false, false},
      {"report.pdf", false, false},
      {"setup.sh", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(placeholder_name(HostRules("Linux"), c.name), c.linux_);
    EXPECT_EQ(placeholder_name(HostRules("Windows"), c.name), c.windows);
  }
}

TEST(Screening, TheRealHostIsTheSystemBuiltFor) {
  EXPECT_EQ(platform::system_name(), TOVREL_BUILT_FOR);
  // This call is given no rules, so it answers for the real host. These two extensions tell
  // Windows from Linux, and both are false on any other system.
  EXPECT_EQ(suspiciousfile("x.exe"), platform::system_name() == "Windows");
  EXPECT_EQ(suspiciousfile("x.run"), platform::system_name() == "Linux");
}

TEST(Screening, VerdictMessagesWordForWord) {
  EXPECT_EQ(held_message("setup.sh"),
            "\xF0\x9F\x93\xACTovrel has held 'setup.sh' for secondary review.\n"
            "It has been moved to secure location.\n"
            "Please individually verify before proceeding");
  EXPECT_EQ(verified_message("notes.txt"),
            "'notes.txt' has been verified.\nThis file may be used as intended.");
}

TEST(Screening, HeldNamesStayFreeAndWithinTheNameLimit) {
  // Zero leaves the name alone. Other numbers go before the last extension, or at the end where
  // there is none, as in ".profile".
  EXPECT_EQ(held_name("setup.sh", 0), "setup.sh");
  EXPECT_EQ(held_name("setup.sh", 1), "setup (1).sh");
  EXPECT_EQ(held_name("archive.tar.gz", 12), "archive.tar (12).gz");
  EXPECT_EQ(held_name(".profile", 2), ".profile (2)");
  EXPECT_EQ(held_name("Makefile", 3), "Makefile (3)");

  // 252 + 3 is the full 255 bytes. The seven of " (7).sh" must fit as well, so the stem is cut to
  // 248.
  const std::string long_name = std::string(252, 'a') + ".sh";
  const std::string held = held_name(long_name, 7);
  EXPECT_EQ(held.size(), 255u);
  EXPECT_TRUE(held.ends_with("a (7).sh"));

  // A shortened name never ends inside a character: "é" is two bytes.
  std::string accented;
  while (accented.size() < 250) accented += "\xC3\xA9";
  // The stem of 250 bytes and the seven of " (1).sh" make 257, two too many, so at least one "é"
  // has to go.
  const std::string cut = held_name(accented + ".sh", 1);
  EXPECT_LE(cut.size(), 255u);
  const std::string stem = cut.substr(0, cut.size() - std::string(" (1).sh").size());
  // An odd length would mean half an "é" left at the end.
  EXPECT_EQ(stem.size() % 2, 0u);
  EXPECT_TRUE(cut.ends_with("\xC3\xA9 (1).sh"));
}

}  // namespace
}  // namespace tovrel
