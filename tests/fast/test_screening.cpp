/*
 * Pins the decisions and wordings of screening by calling them directly, with no folder watched
 * and no file moved: which names are suspicious, which belong to unfinished downloads, what a held
 * file is called and what the user reads. Rules are built from a system's name, so one machine
 * checks the answers of several. The last tests drive OwedVerdicts, the account of files announced
 * but not yet judged: owe opens a debt, settle pays it and starts a short memory of the verdict,
 * and quiet following marks a file without a debt. The time is handed in, so no test waits.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/filescanner.hpp"
#include "core/host_rules.hpp"
#include "core/names.hpp"
#include "core/owed_verdicts.hpp"
#include "core/verdict_texts.hpp"
#include "platform/host.hpp"

namespace tovrel {
namespace {

// A path and whether each system's rules call it suspicious. The underscore in linux_ matters: GCC
// predefines plain "linux" as a macro in its GNU modes, which would break the field's name.
struct Verdicts {
  const char* path;
  bool windows, darwin, linux_, other;
};

// The last extension of the last path component decides, whatever its case: photo.jpg.exe counts
// as .exe, setup.sh.part does not count as .sh, and a folder named dir.sh lends nothing to
// notes.txt. Leading dots start no extension, so ".sh" and "..run" have none, while ".profile.sh"
// has one.
TEST(Screening, ExtensionTableOfEverySystem) {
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
  // A system with no table column of its own name: it shares .sh with Darwin and Linux and .bin
  // with Linux, but not .run.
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
  EXPECT_FALSE(windows.suspicious("C:\\Users\\me\\Downloads\\tool.exe\\readme"));
  // The last separator of either kind ends the folder part; cutting at "/" alone would give
  // "Downloads\setup.exe" here.
  EXPECT_EQ(windows.base_name("C:\\Users\\me/Downloads\\setup.exe"), "setup.exe");
  // Elsewhere a backslash is part of the name.
  EXPECT_EQ(HostRules("Linux").base_name("/home/me/Downloads/a\\b.sh"), "a\\b.sh");
}

// Which names are a download still under way: never told, on Linux
// (Chromium's hidden temporary file is a Linux one) and on Windows.
TEST(Screening, NamesOfDownloadsUnderWay) {
  // The two columns part ways at the two hidden browser names, which count under Linux rules
  // alone. Their tail must be six letters or digits: "a1B2c" is one short, and "a1-2c3" has the
  // length but holds a hyphen.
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
  // suspiciousfile takes no rules, so its answer must follow the host's. By the table above, .exe
  // is suspicious under Windows rules alone and .run under Linux rules alone, hence the comparison
  // with the system's name instead of a fixed answer.
  EXPECT_EQ(suspiciousfile("x.exe"), platform::system_name() == "Windows");
  EXPECT_EQ(suspiciousfile("x.run"), platform::system_name() == "Linux");
}

TEST(Screening, VerdictMessagesWordForWord) {
  // The symbols are spelled as UTF-8 bytes. A \x escape swallows every hex digit after it, so it
  // ends here because "T" is not one; a word starting with a to f would need a separate literal.
  EXPECT_EQ(held_message("setup.sh"),
            "\xF0\x9F\x93\xACTovrel has held 'setup.sh' for secondary review.\n"
            "It has been moved to secure location.\n"
            "Please individually verify before proceeding");
  EXPECT_EQ(verified_message("notes.txt"),
            "'notes.txt' has been verified.\nThis file may be used as intended.");
  EXPECT_EQ(not_held_message("setup.sh"),
            "\xE2\x9A\xA0\xEF\xB8\x8FTovrel could not hold 'setup.sh' for secondary review.\n"
            "It could not be moved to the secure location.\n"
            "Please do not open it before verifying it");
  EXPECT_EQ(detected_line("/d/setup.sh"), "Dectected New file: /d/setup.sh");
  // How the kind was known picks the ending: by contents, the name is said not to matter; by name,
  // the line says what opening the file would do.
  EXPECT_EQ(held_for_line("kubectl",
                          {"a Linux program (ELF executable)", HeldFor::KnownBy::contents, {}}),
            "Tovrel held 'kubectl': it is a Linux program (ELF executable), whatever its name.");
  EXPECT_EQ(held_for_line("run.bat", {"a Windows batch file", HeldFor::KnownBy::name, {}}),
            "Tovrel held 'run.bat': it is a Windows batch file, which the system runs when it is "
            "opened.");
}

// The names in the lines are shown as the console shows names: a line end
// in a name cannot start a line of its own.
TEST(Screening, VerdictLinesShowNamesEscaped) {
  EXPECT_EQ(detected_line("/d/a\nb.sh"), "Dectected New file: /d/a\\nb.sh");
  // Escaping covers the name alone: the line end between the message's two sentences stays a real
  // one.
  EXPECT_EQ(verified_message("a\nb.txt"),
            "'a\\nb.txt' has been verified.\nThis file may be used as intended.");
}

// Number 0 leaves the name as it is; a higher one goes before the last extension, or at the end
// where there is none, as for a name whose only dot leads it.
TEST(Screening, HeldNamesStayFreeAndWithinTheNameLimit) {
  EXPECT_EQ(held_name("setup.sh", 0), "setup.sh");
  EXPECT_EQ(held_name("setup.sh", 1), "setup (1).sh");
  EXPECT_EQ(held_name("archive.tar.gz", 12), "archive.tar (12).gz");
  EXPECT_EQ(held_name(".profile", 2), ".profile (2)");
  EXPECT_EQ(held_name("Makefile", 3), "Makefile (3)");

  // Already 255 bytes (252 + 3). The 4 bytes of " (7)" must come out of the stem, leaving 248
  // letters, while number and extension stay whole.
  const std::string long_name = std::string(252, 'a') + ".sh";
  const std::string held = held_name(long_name, 7);
  EXPECT_EQ(held.size(), 255u);
  EXPECT_TRUE(held.ends_with("a (7).sh"));

  // A shortened name never ends inside a character: "é" is two bytes.
  std::string accented;
  while (accented.size() < 250) accented += "\xC3\xA9";
  // The stem is 250 bytes, 125 characters. With the 7 bytes of " (1).sh" that makes 257, so at
  // most 248 bytes of the stem can stay.
  const std::string cut = held_name(accented + ".sh", 1);
  EXPECT_LE(cut.size(), 255u);
  const std::string stem = cut.substr(0, cut.size() - std::string(" (1).sh").size());
  // Every character of the stem takes two bytes, so an odd length would mean that one was cut in
  // half.
  EXPECT_EQ(stem.size() % 2, 0u);
  EXPECT_TRUE(cut.ends_with("\xC3\xA9 (1).sh"));
}

// The owed verdicts, step by step: each case is a file's story, one step
// a line, with what each question answers at that moment.
TEST(Screening, OwedVerdictsStepByStep) {
  using namespace std::chrono_literals;
  // Each value stands for one call on OwedVerdicts in the switch below. Mind the near twins: owe
  // records a debt, owes asks about it.
  enum class Do { owe, owes, settle, told, follow, forget, followed };
  struct Step {
    Do what;
    platform::Identity file;
    std::chrono::milliseconds at;  // since the start of the case
    // Steps that ask nothing write {} here, which is false and is not looked at.
    bool answer;                   // of owes, settle, told and followed
  };
  // The size can be varied apart from the id, for the case where a file that has grown from 10 to
  // 11 bytes must not pass as already told.
  const auto file = [](std::uint64_t id, std::uint64_t size = 10) {
    platform::Identity identity;
    identity.device = 1;
    identity.id = id;
    identity.size = size;
    return identity;
  };
  const platform::Identity a = file(1), b = file(2);
  // Debts are counted, not flagged: two owe steps take two settle steps. In the five-second story
  // the verdict is given at 1000 ms, so 6000 ms is still remembered and 6001 ms is not; asking
  // does not use the memory up.
  const struct {
    const char* story;
    std::vector<Step> steps;
  } cases[] = {
      {"nothing is owed to a file never said to be detected",
       {{Do::owes, a, 0ms, false}, {Do::settle, a, 0ms, false}, {Do::told, a, 0ms, false}}},
      {"one Dectected line, one verdict, given once",
       {{Do::owe, a, 0ms, {}},
        {Do::owes, a, 0ms, true},
        {Do::owes, b, 0ms, false},
        {Do::settle, a, 0ms, true},
        {Do::owes, a, 0ms, false},
        {Do::settle, a, 0ms, false}}},
      {"a file under two names owes two verdicts",
       {{Do::owe, a, 0ms, {}},
        {Do::owe, a, 0ms, {}},
        {Do::settle, a, 0ms, true},
        {Do::owes, a, 0ms, true},
        {Do::settle, a, 0ms, true},
        {Do::owes, a, 0ms, false}}},
      {"a verdict given is remembered for five seconds, of that size only",
       {{Do::owe, a, 0ms, {}},
        {Do::settle, a, 1000ms, true},
        {Do::told, a, 1000ms, true},
        {Do::told, file(1, 11), 1000ms, false},
        {Do::told, b, 1000ms, false},
        {Do::told, a, 6000ms, true},
        {Do::told, a, 6001ms, false}}},
      {"a verdict still owed is not told", {{Do::owe, a, 0ms, {}}, {Do::told, a, 0ms, false}}},
      {"a download under way is followed quietly, and forgotten after its last look",
       {{Do::followed, a, 0ms, false},
        {Do::follow, a, 0ms, {}},
        {Do::followed, a, 0ms, true},
        {Do::owes, a, 0ms, false},
        {Do::forget, a, 0ms, {}},
        {Do::followed, a, 0ms, false}}},
      {"a file owed a verdict is followed until it is given",
       {{Do::owe, b, 0ms, {}},
        {Do::followed, b, 0ms, true},
        {Do::settle, b, 0ms, true},
        {Do::followed, b, 0ms, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.story);
    // Fresh for each story, since the stories reuse the same identities and a leftover debt would
    // change the next one's answers.
    OwedVerdicts owed;
    const OwedVerdicts::Time start{};
    int line = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(++line));
      const OwedVerdicts::Time now = start + step.at;
      switch (step.what) {
        case Do::owe:
          owed.owe(step.file);
          break;
        case Do::owes:
          EXPECT_EQ(owed.owes(step.file), step.answer);
          break;
        case Do::settle:
          // Both a question and a change: it says whether a verdict was owed and takes one debt
          // off, so a repeated step can answer differently.
          EXPECT_EQ(owed.settle(step.file, now), step.answer);
          break;
        case Do::told:
          EXPECT_EQ(owed.told_a_moment_ago(step.file, now), step.answer);
          break;
        case Do::follow:
          owed.follow_quietly(step.file);
          break;
        case Do::forget:
          owed.forget_quietly(step.file);
          break;
        case Do::followed:
          // The set holds bare ids, and covers files owed a verdict as well as those followed
          // quietly.
          EXPECT_EQ(owed.followed_ids().contains(step.file.id), step.answer);
          break;
      }
    }
  }
}

// What is remembered is bounded: past kKept files owed, the one owed
// longest ago is forgotten; past kToldMost verdicts given, the oldest.
TEST(Screening, OwedVerdictsForgetTheOldestPastTheirBounds) {
  const auto file = [](std::uint64_t id) {
    platform::Identity identity;
    identity.device = 1;
    identity.id = id;
    return identity;
  };
  OwedVerdicts owed;
  owed.owe(file(0));
  // With file 0 this makes exactly kKept files owed, so nothing is forgotten yet.
  for (std::uint64_t id = 1; id < OwedVerdicts::kKept; ++id) owed.owe(file(id));
  owed.owe(file(0));  // owed once more: the latest now
  // One file too many. File 0 moved to the back when it was owed again, so file 1 is now the
  // oldest and goes, and file 2 stays.
  owed.owe(file(OwedVerdicts::kKept));
  EXPECT_TRUE(owed.owes(file(0)));
  EXPECT_FALSE(owed.owes(file(1)));
  EXPECT_TRUE(owed.owes(file(2)));

  // One moment for every verdict, so none can lapse by age and only the bound can drop one.
  const OwedVerdicts::Time now{};
  for (std::uint64_t id = 2; id < 2 + OwedVerdicts::kToldMost; ++id) {
    // Each file must still be owed, up to number 2 + kToldMost below. That holds only while kKept
    // is at least kToldMost + 2; changing either constant can fail here.
    ASSERT_TRUE(owed.settle(file(id), now));
  }
  // Exactly kToldMost verdicts are remembered, and the oldest is still among them; the next one
  // pushes out file 2 and leaves file 3.
  EXPECT_TRUE(owed.told_a_moment_ago(file(2), now));
  ASSERT_TRUE(owed.settle(file(2 + OwedVerdicts::kToldMost), now));
  EXPECT_FALSE(owed.told_a_moment_ago(file(2), now));
  EXPECT_TRUE(owed.told_a_moment_ago(file(3), now));
}

}  // namespace
}  // namespace tovrel
