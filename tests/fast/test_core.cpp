// Core stepped by hand through its seams: the notifications under way, the
// copies across file systems, the release tickets and the record each move
// only when the test says so, so every order is the one the test chose.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/filescanner.hpp"
#include "core/notifier.hpp"
#include "core/record.hpp"
#include "core/tickets.hpp"
#include "core/verdict_texts.hpp"
#include "core_fakes.hpp"
#include "support.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using test::split_lines;

// The console lines of an alert: its own, then the message's further lines.
std::vector<std::string> alert_lines(const std::string& message) {
  return split_lines("[ALERT] " + message + "\n");
}

void append(std::vector<std::string>& lines, const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
}

// Time as a stepped test has it: it moves only when the test says so.
struct SteppedTime {
  AlertThrottle::Time at{};
  Alerts::Now now() {
    return [this] { return at; };
  }
};

// While three notifications are under way, every later alert is on the
// console at once and gathered: a burst has begun. It is summed up in one
// notification once it is calm, and after it a lone file is shown on its
// own again.
TEST(CoreAlerts, AFewAtOnceThenOneSummaryThenEachOnItsOwnAgain) {
  const HostRules rules("Linux");
  test::RecordedConsole console;
  test::HandNotifier notifier;
  SteppedTime time;
  Alerts alerts(rules, console, &notifier, time.now());
  const std::vector<std::pair<std::string, AlertKind>> burst = {
      {"a", AlertKind::verified}, {"b", AlertKind::held},     {"c", AlertKind::verified},
      {"d", AlertKind::held},     {"e", AlertKind::held},     {"f", AlertKind::verified},
      {"g", AlertKind::not_held}, {"h", AlertKind::verified}, {"i", AlertKind::held}};
  for (const auto& [message, kind] : burst) alerts.ualerts(message, kind, message + ".sh");
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"[ALERT] a", "[ALERT] b", "[ALERT] c",
                                                       "[ALERT] d", "[ALERT] e", "[ALERT] f",
                                                       "[ALERT] g", "[ALERT] h", "[ALERT] i"}));
  EXPECT_EQ(notifier.started(), (std::vector<std::string>{"a", "b", "c"}));

  // A place is free, but the burst is not over: what comes is gathered too.
  ASSERT_TRUE(notifier.end_oldest());
  time.at += AlertThrottle::kCalm / 2;
  alerts.ualerts("k", AlertKind::held, "k.sh");
  alerts.tick();
  EXPECT_EQ(notifier.started().size(), 3u);
  time.at += AlertThrottle::kCalm;
  alerts.tick();
  const std::string summary = summary_message({.held = 4,
                                               .not_held = 1,
                                               .verified = 2,
                                               .held_names = {"d.sh", "e.sh", "i.sh", "k.sh"},
                                               .not_held_names = {"g.sh"}});
  EXPECT_EQ(notifier.started(), (std::vector<std::string>{"a", "b", "c", summary}));
  EXPECT_EQ(notifier.looks().back(), look_of(Notice::urgent_summary));
  EXPECT_EQ(notifier.under_way(), 3u);

  // Nothing was gathered since: the ends and the ticks raise nothing more.
  while (notifier.end_oldest()) {
  }
  alerts.tick();
  EXPECT_EQ(notifier.started().size(), 4u);
  alerts.ualerts("j", AlertKind::held);
  EXPECT_EQ(notifier.started().back(), "j");
}

// A burst that goes on is summed up every kSummaryEvery, not only once it
// is over; each notification ending at once does not end the burst.
TEST(CoreAlerts, ALongBurstIsSummedUpNowAndThen) {
  const HostRules rules("Linux");
  test::RecordedConsole console;
  test::HandNotifier notifier;
  SteppedTime time;
  Alerts alerts(rules, console, &notifier, time.now());
  for (int i = 0; i < 5; ++i) alerts.ualerts("first", AlertKind::held, "a.sh");
  const auto step = std::chrono::milliseconds(500);
  for (auto spent = std::chrono::milliseconds(0); spent < 3 * AlertThrottle::kSummaryEvery;
       spent += step) {
    while (notifier.end_oldest()) {
    }
    alerts.ualerts("more", AlertKind::held, "f.sh");
    alerts.tick();
    time.at += step;
  }
  // The three on their own, then one summary every kSummaryEvery...
  EXPECT_EQ(notifier.started().size(), 3u + 2u);
  // ...and the last once it is calm.
  time.at += AlertThrottle::kCalm;
  alerts.tick();
  EXPECT_EQ(notifier.started().size(), 3u + 3u);
  EXPECT_EQ(notifier.looks().back(), look_of(Notice::summary));
}

// A critical notification stays on the screen until it is dismissed: however
// fast each one ends, only a few findings are shown on their own in a
// while, and the rest are summed up by name once the burst is over.
TEST(CoreAlerts, FindingsAreAFewThenOneSummaryHoweverFastEachEnds) {
  const HostRules rules("Linux");
  test::RecordedConsole console;
  test::HandNotifier notifier;
  SteppedTime time;
  Alerts alerts(rules, console, &notifier, time.now());
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) {
    names.push_back("f" + std::to_string(i) + ".pdf");
    alerts.notify("found in " + names.back(), AlertKind::found, names.back());
    while (notifier.end_oldest()) {
    }
    time.at += std::chrono::milliseconds(100);
    alerts.tick();
  }
  EXPECT_EQ(notifier.started().size(), static_cast<std::size_t>(AlertThrottle::kCritical));
  time.at += AlertThrottle::kCalm;
  alerts.tick();
  const auto started = notifier.started();
  ASSERT_EQ(started.size(), static_cast<std::size_t>(AlertThrottle::kCritical) + 1);
  AlertTally tally;
  tally.found = 100 - AlertThrottle::kCritical;
  tally.found_names.assign(names.begin() + AlertThrottle::kCritical,
                           names.begin() + AlertThrottle::kCritical + AlertTally::kNamed);
  EXPECT_EQ(started.back(), summary_message(tally));
  EXPECT_EQ(notifier.looks().back(), look_of(Notice::urgent_summary));
  for (std::size_t i = 0; i < static_cast<std::size_t>(AlertThrottle::kCritical); ++i) {
    EXPECT_EQ(notifier.looks()[i], look_of(Notice::finding));
  }
  // Once the window has passed, a finding is shown on its own again.
  time.at += AlertThrottle::kCriticalWindow;
  alerts.notify("found in late.pdf", AlertKind::found, "late.pdf");
  EXPECT_EQ(notifier.started().back(), "found in late.pdf");
}

// The guard's own state is told whatever is under way, never gathered into
// a summary that would come only once a burst is over.
TEST(CoreAlerts, TheGuardsOwnStateIsNeverGathered) {
  const HostRules rules("Linux");
  test::RecordedConsole console;
  test::HandNotifier notifier;
  SteppedTime time;
  Alerts alerts(rules, console, &notifier, time.now());
  for (int i = 0; i < 5; ++i) alerts.ualerts("busy", AlertKind::held, "x.sh");
  alerts.notice("away", Notice::scanner_away);
  EXPECT_EQ(notifier.started().back(), "away");
  EXPECT_EQ(notifier.looks().back(), look_of(Notice::scanner_away));
  EXPECT_EQ(console.lines().size(), 5u);  // the console says it in its own words
}

// A notifier that cannot start takes no place: after any number of
// failures, the next alert is shown on its own, not gathered.
TEST(CoreAlerts, AFailedNotificationGivesItsPlaceBack) {
  const HostRules rules("Linux");
  test::RecordedConsole console;
  test::HandNotifier notifier;
  Alerts alerts(rules, console, &notifier);
  notifier.fail_with("notify-send is not installed");
  std::vector<std::string> expected;
  for (const char* message : {"a", "b", "c", "d"}) {
    alerts.ualerts(message, AlertKind::held);
    expected.push_back("[Linux Alert Error] notify-send is not installed");
    expected.push_back(std::string("[ALERT] ") + message);
  }
  EXPECT_EQ(console.lines(), expected);
  notifier.fail_with(std::nullopt);
  alerts.ualerts("e", AlertKind::held);
  EXPECT_EQ(notifier.started(), (std::vector<std::string>{"e"}));
}

// The ticket a release of "setup.sh", holding "released\n", leaves: for a
// copy, good for a minute from now.
Ticket released_ticket(const Clock& clock) {
  return {"setup.sh", 9, "fdc935e6a3f33abdcfb4f5d7a335d408b2b988e7a5f8411d9f73349d1fab39be",
          0,          0, seconds_of(clock.now()) + 60};
}

class CoreScreening : public ::testing::Test {
 protected:
  // The screening with its contents waited for by the test's hand.
  using Rig = test::ScreeningRigOf<SystemMover, test::HandWait>;
  static constexpr const char* kScript = "#!/bin/sh\necho hi\n";

  CoreScreening() { test::make_dirs(downloads_); }

  static void make_executable(const std::string& path) {
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  // A script named `name` in Downloads, with its execute bit.
  void write_program(const std::string& name) {
    test::write_file(downloads_ + "/" + name, kScript);
    make_executable(downloads_ + "/" + name);
  }
  // The line after the held alert of a script held for what it is.
  static std::string held_for_script(const std::string& name) {
    return held_for_line(
        name,
        HeldFor{"a Linux program (script with #!, executable)", HeldFor::KnownBy::contents, {}});
  }
  std::string detected(const std::string& name) const {
    return detected_line(downloads_ + "/" + name);
  }

  test::TempDir dir_;
  std::string downloads_ = dir_ / "Downloads";
  std::string held_ = dir_ / "held";
};

// Holds that cross file systems end in any order: each file's lines come
// together when its own copy ends, and a file verified meanwhile is told at
// once, ahead of them.
TEST_F(CoreScreening, EachCopiedHoldIsToldWhenItsCopyEnds) {
  test::ScreeningRigOf<test::HandMover, test::HandWait> rig(held_, HostRules("Linux"));
  rig.mover.elsewhere = [](const platform::Place&) { return true; };
  for (const char* name : {"a.sh", "b.sh", "c.txt"}) test::write_file(downloads_ + "/" + name);
  for (const char* name : {"a.sh", "b.sh", "c.txt"}) {
    rig.screening.filescan(downloads_ + "/" + name);
  }
  ASSERT_TRUE(rig.judging.whole("c.txt"));
  std::vector<std::string> expected = {detected("c.txt")};
  append(expected, alert_lines(verified_message("c.txt")));
  EXPECT_EQ(rig.console.lines(), expected);
  ASSERT_EQ(rig.mover.copies_waiting(), 2u);

  rig.mover.finish_copy(1);  // b.sh
  expected.push_back(detected("b.sh"));
  append(expected, alert_lines(held_message("b.sh")));
  EXPECT_EQ(rig.console.lines(), expected);

  // Gone before its copy: its failure is told at its turn.
  ASSERT_EQ(::unlink((downloads_ + "/a.sh").c_str()), 0);
  rig.mover.finish_copy(0);
  expected.push_back(detected("a.sh"));
  expected.push_back("Failed To Quarantined File [Errno 2] No such file or directory: '" +
                     downloads_ + "/a.sh' -> '" + held_ + "/a.sh'");
  append(expected, alert_lines(not_held_message("a.sh")));
  EXPECT_EQ(rig.console.lines(), expected);

  EXPECT_EQ(rig.record.holds,
            (std::vector<std::pair<std::string, std::string>>{{downloads_ + "/b.sh", "b.sh"}}));
  EXPECT_EQ(test::read_file(held_ + "/b.sh"), "data\n");
}

// The quarantine folder moved into Downloads: the files it held are held
// already, and a download written into it afterwards is a download. The
// move is found only at the next hold, when the folder may have changed
// since (another file came into it): what it held is known by what it is,
// not by when it changed.
TEST_F(CoreScreening, AQuarantineFolderMovedIntoDownloadsHoldsWhatItHeldAndNoMore) {
  test::ScreeningRig rig(held_, HostRules("Linux"));
  test::write_file(downloads_ + "/a.sh");
  rig.screening.filescan(downloads_ + "/a.sh");
  ASSERT_TRUE(test::entry_exists(held_ + "/a.sh"));
  const std::string moved = downloads_ + "/q";
  ASSERT_EQ(::rename(held_.c_str(), moved.c_str()), 0);
  test::write_file(moved + "/b.sh");
  // Later by the file system's clock, which ticks but a few hundred times a
  // second: the folder changes after b.sh came into it.
  const auto changed_at = [](const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::int64_t{0};
    return std::int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec;
  };
  ASSERT_TRUE(test::wait_until([&] {
    test::write_file(dir_ / "tick");
    return changed_at(dir_ / "tick") > changed_at(moved + "/b.sh");
  }));
  test::write_file(moved + "/c.txt");
  const auto before = rig.console.lines();

  rig.screening.filescan(moved + "/a.sh");  // held already: nothing to say
  EXPECT_EQ(rig.console.lines(), before);
  rig.screening.filescan(moved + "/b.sh");
  std::vector<std::string> expected = before;
  expected.push_back(detected_line(moved + "/b.sh"));
  append(expected, alert_lines(held_message("b.sh")));
  EXPECT_EQ(rig.console.lines(), expected);
  EXPECT_TRUE(test::entry_exists(held_ + "/b.sh"));
  EXPECT_TRUE(test::entry_exists(moved + "/a.sh"));
}

// What a release leaves lets one file through: the file of that name, size
// and contents, within its time.
TEST_F(CoreScreening, ATicketLetsThroughOnlyTheFileItNamesWhileItLasts) {
  const struct {
    const char* what;
    std::string name;
    std::string content;
    std::chrono::seconds later;
    bool let_through;
  } cases[] = {
      {"the released file", "setup.sh", "released\n", 0s, true},
      {"in its last second", "setup.sh", "released\n", 60s, true},
      {"after its time", "setup.sh", "released\n", 61s, false},
      {"other contents of the same size", "setup.sh", "RELEASED\n", 0s, false},
      {"another name", "other.sh", "released\n", 0s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string downloads = dir / "Downloads";
    test::make_dirs(downloads);
    test::make_dirs(dir / "releases");
    test::ScreeningRig rig(dir / "held", HostRules("Linux"), dir / "releases");
    std::string key;
    ASSERT_TRUE(rig.tickets.issue(released_ticket(rig.clock), key));

    rig.clock.at += c.later;
    test::write_file(downloads + "/" + c.name, c.content);
    rig.screening.filescan(downloads + "/" + c.name);
    EXPECT_EQ(test::entry_exists(downloads + "/" + c.name), c.let_through);
    EXPECT_EQ(rig.record.holds.empty(), c.let_through);
  }
}

// A ticket is used once: the next file of that name, the same bytes or
// not, is held.
TEST_F(CoreScreening, ATicketIsUsedUpByTheFileItLetsThrough) {
  test::make_dirs(dir_ / "releases");
  test::ScreeningRig rig(held_, HostRules("Linux"), dir_ / "releases");
  const std::string file = downloads_ + "/setup.sh";
  test::write_file(file, "released\n");
  std::string key;
  ASSERT_TRUE(rig.tickets.issue(released_ticket(rig.clock), key));

  rig.screening.filescan(file);
  EXPECT_TRUE(test::entry_exists(file));
  ASSERT_TRUE(test::list_names(dir_ / "releases").empty());
  rig.screening.filescan(file);
  EXPECT_FALSE(test::entry_exists(file));
  EXPECT_EQ(test::read_file(held_ + "/setup.sh"), "released\n");

  // Let through, it is said to be back, not verified.
  std::vector<std::string> expected = {detected_line(file)};
  append(expected, alert_lines(released_message("setup.sh", downloads_, std::nullopt)));
  expected.push_back(detected_line(file));
  append(expected, alert_lines(held_message("setup.sh")));
  EXPECT_EQ(rig.console.lines(), expected);
}

// A program for this system under a harmless name: said to be detected at
// once, judged once its writer lets it go, and held with one more line that
// says what it is, kept in the record. (A real ELF program, from the
// compiler: the samples' own.)
TEST_F(CoreScreening, AProgramWithAHarmlessNameIsHeldOnceItIsWhole) {
  Rig rig(held_, HostRules("Linux"));
  const std::string file = downloads_ + "/kubectl";
  test::write_file(file, test::read_file(std::string(TOVREL_SAMPLES) + "/elf-program"));
  rig.screening.filescan(file);
  std::vector<std::string> expected = {detected_line(file)};
  EXPECT_EQ(rig.console.lines(), expected);
  EXPECT_EQ(rig.judging.bound_of("kubectl"), std::optional(Screening::kVerdictBound));
  EXPECT_TRUE(test::entry_exists(file));

  ASSERT_TRUE(rig.judging.whole("kubectl"));
  append(expected, alert_lines(held_message("kubectl")));
  expected.push_back(held_for_line(
      "kubectl", HeldFor{"a Linux program (ELF executable)", HeldFor::KnownBy::contents, {}}));
  EXPECT_EQ(rig.console.lines(), expected);
  EXPECT_FALSE(test::entry_exists(file));
  EXPECT_TRUE(test::entry_exists(held_ + "/kubectl"));
  EXPECT_EQ(rig.record.reasons, (std::vector<std::string>{"a Linux program (ELF executable)"}));
}

// How each wait for a harmless name ends, and what is said then: each of
// the tests below, stepped by hand, ends in one verdict or none.

// A file gone meanwhile says nothing more.
TEST_F(CoreScreening, AFileGoneBeforeItWasWholeIsSaidNoMoreOf) {
  Rig rig(held_, HostRules("Linux"));
  test::write_file(downloads_ + "/a.txt", kScript);
  rig.screening.filescan(downloads_ + "/a.txt");
  ASSERT_TRUE(rig.judging.whole("a.txt", platform::Whole::gone));
  EXPECT_EQ(rig.console.lines(), (std::vector<std::string>{detected("a.txt")}));
}

// A file written past the bound with nothing in it yet waits on, and is
// judged when it holds something.
TEST_F(CoreScreening, AFileWrittenPastTheBoundWaitsUntilItHoldsSomething) {
  Rig rig(held_, HostRules("Linux"));
  const std::string file = downloads_ + "/install";
  test::write_file(file, "");
  make_executable(file);
  rig.screening.filescan(file);
  ASSERT_TRUE(rig.judging.whole("install", platform::Whole::still_written));
  test::write_file(file, std::string(100, '\0'));
  ASSERT_TRUE(rig.judging.whole("install", platform::Whole::still_written));
  EXPECT_EQ(rig.console.lines().size(), 1u);
  test::write_file(file, kScript);
  ASSERT_TRUE(rig.judging.whole("install", platform::Whole::still_written));
  EXPECT_FALSE(rig.judging.whole("install"));  // judged: nothing waits
  EXPECT_EQ(rig.console.lines().back(), held_for_script("install"));
}

// Whole and empty: looked at once more, then said no more of.
TEST_F(CoreScreening, AnEmptyFileIsLookedAtOnceMoreThenSaidNoMoreOf) {
  Rig rig(held_, HostRules("Linux"));
  test::write_file(downloads_ + "/notes.txt", "");
  test::write_file(downloads_ + "/later.txt", "");
  rig.screening.filescan(downloads_ + "/notes.txt");
  rig.screening.filescan(downloads_ + "/later.txt");
  ASSERT_TRUE(rig.judging.whole("notes.txt"));
  ASSERT_TRUE(rig.judging.whole("later.txt"));
  EXPECT_EQ(rig.judging.delay_of("notes.txt"), std::chrono::milliseconds(5000));
  test::write_file(downloads_ + "/later.txt", "written late");
  ASSERT_TRUE(rig.judging.whole("notes.txt"));
  ASSERT_TRUE(rig.judging.whole("later.txt"));
  EXPECT_FALSE(rig.judging.whole("notes.txt"));
  std::vector<std::string> expected = {detected("notes.txt"), detected("later.txt")};
  append(expected, alert_lines(verified_message("later.txt")));
  EXPECT_EQ(rig.console.lines(), expected);
}

// Renamed inside the tree while its verdict is owed, it gets its verdict
// under its new name; a file whose verdict is not owed is not even looked
// at.
TEST_F(CoreScreening, AVerdictOwedFollowsARenameInsideTheTree) {
  Rig rig(held_, HostRules("Linux"));
  write_program("tool.tmp");
  write_program("old-tool");  // judged before, or there before
  rig.screening.filescan(downloads_ + "/tool.tmp");
  std::filesystem::rename(downloads_ + "/tool.tmp", downloads_ + "/tool");
  rig.screening.renamed(downloads_ + "/tool", *platform::place_of(downloads_ + "/tool"),
                        downloads_ + "/tool.tmp");
  rig.screening.renamed(downloads_ + "/old", *platform::place_of(downloads_ + "/old-tool"),
                        downloads_ + "/old-tool");
  EXPECT_FALSE(rig.judging.whole("old-tool"));  // not even looked at
  ASSERT_TRUE(rig.judging.whole("tool.tmp", platform::Whole::gone));
  ASSERT_TRUE(rig.judging.whole("tool"));
  std::vector<std::string> expected = {detected("tool.tmp")};
  append(expected, alert_lines(held_message("tool")));
  expected.push_back(held_for_script("tool"));
  EXPECT_EQ(rig.console.lines(), expected);
}

// A download in progress is told only under the name it is renamed to.
TEST_F(CoreScreening, ADownloadInProgressIsToldOnlyUnderItsFinalName) {
  Rig rig(held_, HostRules("Linux"));
  const std::string temporary = downloads_ + "/.org.chromium.Chromium.a1B2c3";
  const std::string partial = downloads_ + "/Unconfirmed 1.crdownload";
  test::write_file(temporary, "");
  write_program("Unconfirmed 1.crdownload");
  rig.screening.filescan(temporary);
  rig.screening.filescan(partial);
  ASSERT_TRUE(rig.judging.whole(".org.chromium.Chromium.a1B2c3"));
  EXPECT_EQ(rig.judging.delay_of(".org.chromium.Chromium.a1B2c3"),
            std::chrono::milliseconds(2000));  // given a moment to be renamed
  std::filesystem::remove(temporary);
  ASSERT_TRUE(rig.judging.whole(".org.chromium.Chromium.a1B2c3", platform::Whole::gone));
  std::filesystem::rename(partial, downloads_ + "/tool.crdownload");
  rig.screening.renamed(downloads_ + "/tool.crdownload",
                        *platform::place_of(downloads_ + "/tool.crdownload"), partial);
  ASSERT_TRUE(rig.judging.whole("Unconfirmed 1.crdownload", platform::Whole::gone));
  EXPECT_TRUE(rig.console.lines().empty());
  std::filesystem::rename(downloads_ + "/tool.crdownload", downloads_ + "/tool");
  rig.screening.renamed(downloads_ + "/tool", *platform::place_of(downloads_ + "/tool"),
                        downloads_ + "/tool.crdownload");
  ASSERT_TRUE(rig.judging.whole("tool.crdownload", platform::Whole::gone));
  ASSERT_TRUE(rig.judging.whole("tool"));
  std::vector<std::string> expected = {detected("tool")};
  append(expected, alert_lines(held_message("tool")));
  expected.push_back(held_for_script("tool"));
  EXPECT_EQ(rig.console.lines(), expected);
}

// A browser's empty stand-in beside its download: only the download is
// told.
TEST_F(CoreScreening, ABrowsersEmptyStandInIsNotToldItsDownloadIs) {
  Rig rig(held_, HostRules("Linux"));
  const std::string partial = downloads_ + "/Unconfirmed 5.crdownload";
  test::write_file(partial, "echo installing\n");
  test::write_file(downloads_ + "/setup.sh", "");
  test::write_file(downloads_ + "/report.pdf", "");
  rig.screening.filescan(downloads_ + "/setup.sh");
  rig.screening.filescan(downloads_ + "/report.pdf");
  EXPECT_TRUE(rig.console.lines().empty());
  EXPECT_EQ(rig.judging.delay_of("setup.sh"), std::chrono::milliseconds(2000));
  std::filesystem::rename(partial, downloads_ + "/setup.sh");
  rig.screening.renamed(downloads_ + "/setup.sh", *platform::place_of(downloads_ + "/setup.sh"),
                        partial);
  ASSERT_TRUE(rig.judging.whole("setup.sh", platform::Whole::gone));
  std::vector<std::string> expected = {detected("setup.sh")};
  append(expected, alert_lines(held_message("setup.sh")));
  EXPECT_EQ(rig.console.lines(), expected);
  EXPECT_EQ(test::read_file(held_ + "/setup.sh"), "echo installing\n");
  // No download beside it any more: an empty file is told as any file is.
  ASSERT_TRUE(rig.judging.whole("report.pdf"));
  EXPECT_EQ(rig.console.lines().back(), detected("report.pdf"));
}

// A download given up: held when it is a program, else never told.
TEST_F(CoreScreening, ADownloadGivenUpIsHeldWhenItIsAProgramElseNeverTold) {
  Rig rig(held_, HostRules("Linux"));
  write_program("kit.part");
  test::write_file(downloads_ + "/notes.txt.part", "notes");
  rig.screening.filescan(downloads_ + "/kit.part");
  rig.screening.filescan(downloads_ + "/notes.txt.part");
  for (const char* name : {"kit.part", "notes.txt.part"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(rig.judging.whole(name, platform::Whole::still_written));  // waits on
    ASSERT_TRUE(rig.judging.whole(name));
    ASSERT_TRUE(rig.judging.whole(name));  // not renamed meanwhile
    EXPECT_FALSE(rig.judging.whole(name));
  }
  std::vector<std::string> expected = {detected("kit.part")};
  append(expected, alert_lines(held_message("kit.part")));
  expected.push_back(held_for_script("kit.part"));
  EXPECT_EQ(rig.console.lines(), expected);
  EXPECT_TRUE(test::entry_exists(downloads_ + "/notes.txt.part"));
}

// One file under two names: a verdict for each.
TEST_F(CoreScreening, OneFileUnderTwoNamesGetsAVerdictForEach) {
  Rig rig(held_, HostRules("Linux"));
  write_program("e1.dat");
  ASSERT_EQ(::link((downloads_ + "/e1.dat").c_str(), (downloads_ + "/e2.dat").c_str()), 0);
  rig.screening.filescan(downloads_ + "/e1.dat");
  rig.screening.filescan(downloads_ + "/e2.dat");
  ASSERT_TRUE(rig.judging.whole("e1.dat"));
  ASSERT_TRUE(rig.judging.whole("e2.dat"));
  EXPECT_TRUE(test::entry_exists(held_ + "/e1.dat"));
  EXPECT_TRUE(test::entry_exists(held_ + "/e2.dat"));
  EXPECT_FALSE(test::entry_exists(downloads_ + "/e2.dat"));
}

// A script without its execute bit is looked at once more a moment later:
// an unpacker sets the bit after its last write.
TEST_F(CoreScreening, AScriptWithoutItsExecuteBitIsLookedAtOnceMore) {
  Rig rig(held_, HostRules("Linux"));
  test::write_file(downloads_ + "/unzipped", kScript);
  rig.screening.filescan(downloads_ + "/unzipped");
  ASSERT_TRUE(rig.judging.whole("unzipped"));
  EXPECT_EQ(rig.console.lines().size(), 1u);  // its Dectected line only
  EXPECT_EQ(rig.judging.delay_of("unzipped"), std::chrono::milliseconds(1000));
  make_executable(downloads_ + "/unzipped");
  ASSERT_TRUE(rig.judging.whole("unzipped"));
  const auto lines = rig.console.lines();
  std::vector<std::string> told(lines.begin() + 1, lines.end());
  std::vector<std::string> expected = alert_lines(held_message("unzipped"));
  expected.push_back(held_for_script("unzipped"));
  EXPECT_EQ(told, expected);
}

// A type that the host runs by name is held at once, as a name in the
// table is.
TEST_F(CoreScreening, ByNameOnWindowsByTheTableAnywhere) {
  Rig rig(held_, HostRules("Windows"));
  test::write_file(downloads_ + "/run.bat", "echo hi");
  test::write_file(downloads_ + "/setup.exe", "MZ");
  rig.screening.filescan(downloads_ + "/run.bat");
  rig.screening.filescan(downloads_ + "/setup.exe");
  EXPECT_FALSE(rig.judging.whole("run.bat"));
  EXPECT_FALSE(rig.judging.whole("setup.exe"));
  std::vector<std::string> expected = {detected("run.bat")};
  append(expected, alert_lines(held_message("run.bat")));
  expected.push_back(
      held_for_line("run.bat", HeldFor{"a Windows batch file", HeldFor::KnownBy::name, {}}));
  expected.push_back(detected("setup.exe"));
  append(expected, alert_lines(held_message("setup.exe")));
  EXPECT_EQ(rig.console.lines(), expected);
  EXPECT_EQ(rig.record.reasons, (std::vector<std::string>{"a Windows batch file", ""}));
}

class CoreRecord : public ::testing::Test {
 protected:
  CoreRecord() { test::make_dirs(held_); }

  std::vector<RecordEntry> recorded() const {
    if (!test::entry_exists(record_)) return {};
    return read_record(test::read_file(record_)).entries;
  }
  std::shared_ptr<const platform::Folder> held_folder() const {
    auto folder = platform::Folder::open(held_);
    EXPECT_TRUE(folder);
    return folder ? *folder : nullptr;
  }
  static std::vector<std::string> names(const std::vector<RecordEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.name);
    return names;
  }

  test::TempDir dir_;
  std::string held_ = dir_ / "held";
  std::string record_ = dir_ / "record";
  test::HandWait waits_;
  test::RecordedConsole console_;
};

// A file still written holds back no other record; when the guard ends, it
// is recorded as it stands, without a hash.
TEST_F(CoreRecord, EachHoldIsWrittenWhenItsFileIsWholeAndTheRestAtTheEnd) {
  test::write_file(held_ + "/a.sh", "aaa");
  test::write_file(held_ + "/b.sh", "bb");
  Recorder recorder(record_, waits_, console_, Recorder::Writers::caller);
  const auto folder = held_folder();
  recorder.add("/home/u/Downloads/a.sh", folder, "a.sh", "2026-12-11T08:00:00Z", "", 0755);
  recorder.add("/home/u/Downloads/b.sh", folder, "b.sh", "2026-12-11T08:00:01Z",
               "a Linux program (ELF executable)", std::nullopt);
  EXPECT_FALSE(recorder.write_next(Recorder::Line::small));
  EXPECT_TRUE(recorded().empty());

  waits_.whole("b.sh");
  EXPECT_TRUE(recorder.write_next(Recorder::Line::small));
  auto entries = recorded();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "b.sh");
  EXPECT_EQ(entries[0].path, "/home/u/Downloads/b.sh");
  EXPECT_EQ(entries[0].time, "2026-12-11T08:00:01Z");
  EXPECT_EQ(entries[0].size, 2u);
  EXPECT_EQ(entries[0].sha256, "3b64db95cb55c763391c707108489ae18b4112d783300de38e033b4c98c3deaf");
  EXPECT_EQ(entries[0].reason, "a Linux program (ELF executable)");

  recorder.end();
  entries = recorded();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, "a.sh");
  EXPECT_EQ(entries[1].size, 3u);
  EXPECT_EQ(entries[1].sha256, "-");
  EXPECT_EQ(entries[1].reason, "");
  EXPECT_TRUE(console_.lines().empty());
}

// A large file is hashed on a line of its own: a small file whole after it
// is recorded first.
TEST_F(CoreRecord, ALargeFileGoesToItsOwnLine) {
  test::write_file(held_ + "/large.iso", "");
  ASSERT_EQ(::truncate((held_ + "/large.iso").c_str(), Recorder::kLargeFile + 1), 0);
  test::write_file(held_ + "/b.sh", "bb");
  Recorder recorder(record_, waits_, console_, Recorder::Writers::caller);
  const auto folder = held_folder();
  recorder.add("/home/u/Downloads/large.iso", folder, "large.iso", "2026-12-11T08:00:00Z", "",
               std::nullopt);
  recorder.add("/home/u/Downloads/b.sh", folder, "b.sh", "2026-12-11T08:00:01Z", "", std::nullopt);
  waits_.whole("large.iso");
  waits_.whole("b.sh");

  EXPECT_TRUE(recorder.write_next(Recorder::Line::small));  // passes the large one over
  EXPECT_TRUE(recorded().empty());
  EXPECT_TRUE(recorder.write_next(Recorder::Line::small));
  EXPECT_EQ(names(recorded()), (std::vector<std::string>{"b.sh"}));
  EXPECT_FALSE(recorder.write_next(Recorder::Line::small));

  EXPECT_TRUE(recorder.write_next(Recorder::Line::large));
  const auto entries = recorded();
  EXPECT_EQ(names(entries), (std::vector<std::string>{"b.sh", "large.iso"}));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].size, Recorder::kLargeFile + 1);
  EXPECT_NE(entries[1].sha256, "-");
}

}  // namespace
}  // namespace tovrel
