// The system's malware scanner as a second opinion, in process: clamd's
// conf found as its own clients find it, what it says kept in the record and
// told, a scanner out of reach and back, flagged contents known again; the
// scanner scripted (tests/system/test_clamd_scanned.cpp asks a real clamd).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "clamd.hpp"
#include "core/known_findings.hpp"
#include "core/notifier.hpp"
#include "core/record.hpp"
#include "core/second_opinion.hpp"
#include "core/verdict_texts.hpp"
#include "core_fakes.hpp"
#include "desktop.hpp"
#include "platform/fd.hpp"
#include "platform/malware_scanner_clamd.hpp"
#include "program_fixture.hpp"
#include "support.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using platform::ClamdConf;

TEST(ClamdConf, ReadAsItsOwnClientsReadIt) {
  constexpr std::uint64_t M = 1u << 20;
  const ClamdConf defaults;
  struct Case {
    const char* text;
    std::string local;
    std::string host;
    std::uint16_t port;
    std::uint64_t max_file, max_scan, max_stream;
  } cases[] = {
      // Debian's, in short: its socket, comments, and limits of its own.
      {"# clamd.conf\nLocalSocket /run/clamav/clamd.ctl\nFixStaleSocket true\n"
       "MaxFileSize 25M\n  MaxScanSize 100M  \n",
       "/run/clamav/clamd.ctl", "", 0, 25 * M, 100 * M, defaults.max_stream},
      {"TCPSocket 3310\nTCPAddr 127.0.0.1\n", "", "127.0.0.1", 3310, defaults.max_file,
       defaults.max_scan, defaults.max_stream},
      // Without TCPAddr it listens on every address, loopback among them.
      {"TCPSocket 3310\n", "", "127.0.0.1", 3310, defaults.max_file, defaults.max_scan,
       defaults.max_stream},
      {"TCPAddr 192.168.1.5\nTCPAddr ::1\nTCPSocket 3310\n", "", "::1", 3310, defaults.max_file,
       defaults.max_scan, defaults.max_stream},
      // A file's contents never go to another machine: only a loopback
      // address by its number (a name could lead anywhere).
      {"TCPSocket 3310\nTCPAddr 192.168.1.5\n", "", "", 0, defaults.max_file, defaults.max_scan,
       defaults.max_stream},
      {"TCPSocket 3310\nTCPAddr 127.evil.example\n", "", "", 0, defaults.max_file,
       defaults.max_scan, defaults.max_stream},
      {"TCPSocket 3310\nTCPAddr localhost\n", "", "127.0.0.1", 3310, defaults.max_file,
       defaults.max_scan, defaults.max_stream},
      // Every address: its loopback among them.
      {"TCPSocket 3310\nTCPAddr 0.0.0.0\n", "", "127.0.0.1", 3310, defaults.max_file,
       defaults.max_scan, defaults.max_stream},
      {"TCPSocket 3310\nTCPAddr ::\n", "", "::1", 3310, defaults.max_file, defaults.max_scan,
       defaults.max_stream},
      {"TCPSocket 99999\n", "", "", 0, defaults.max_file, defaults.max_scan, defaults.max_stream},
      {"TCPSocket 33a\n", "", "", 0, defaults.max_file, defaults.max_scan, defaults.max_stream},
      // The example as shipped: clamd does not run on it.
      {"Example\nLocalSocket /tmp/clamd.sock\n", "", "", 0, defaults.max_file, defaults.max_scan,
       defaults.max_stream},
      {"localsocket /tmp/c.sock\nMAXFILESIZE 2048K\nStreamMaxLength 7\nMaxScanSize 0\n",
       "/tmp/c.sock", "", 0, 2 * M, 0, 7},
      // What cannot be read keeps clamd's default.
      {"LocalSocket /x\nMaxFileSize lots\nMaxScanSize -5\nStreamMaxLength 1e6\r\n", "/x", "", 0,
       defaults.max_file, defaults.max_scan, defaults.max_stream},
      {"", "", "", 0, defaults.max_file, defaults.max_scan, defaults.max_stream},
  };
  for (const auto& c : cases) {
    const ClamdConf conf = platform::parse_clamd_conf(c.text);
    EXPECT_EQ(conf.local_socket, c.local) << c.text;
    EXPECT_EQ(conf.tcp_host, c.host) << c.text;
    EXPECT_EQ(conf.tcp_port, c.port) << c.text;
    EXPECT_EQ(conf.max_file, c.max_file) << c.text;
    EXPECT_EQ(conf.max_scan, c.max_scan) << c.text;
    EXPECT_EQ(conf.max_stream, c.max_stream) << c.text;
    EXPECT_EQ(platform::clamd_scanner(conf) != nullptr, !c.local.empty() || c.port != 0) << c.text;
  }
  EXPECT_EQ(platform::clamd_size("99999999999999G"), std::nullopt);
  EXPECT_EQ(platform::clamd_size("M"), std::nullopt);
  EXPECT_EQ(platform::clamd_size("12k"), 12u << 10);
}

// No clamd.conf is no scanner, and nothing said; one that is there but
// cannot be used is a scanner out of reach, whose every answer says why.
TEST(ClamdConf, FoundWhereItsOwnClientsLookOrSaidWhyNot) {
  test::TempDir dir;
  test::write_file(dir / "good.conf", "LocalSocket " + (dir / "clamd.sock") + "\n");
  test::write_file(dir / "example.conf", "Example\nLocalSocket /tmp/c.sock\n");
  test::write_file(dir / "far.conf", "TCPSocket 3310\nTCPAddr 10.0.0.5\n");
  ASSERT_EQ(::mkfifo((dir / "fifo.conf").c_str(), 0644), 0);
  test::write_file(dir / "huge.conf", std::string((1u << 20) + 1, '#'));
  test::write_file(dir / "file", "x");
  const auto folder = platform::Folder::open(dir.path());
  ASSERT_TRUE(folder);
  const struct {
    std::string conf;
    bool scanner;
    std::string why;  // what every answer says, for a scanner out of reach
  } cases[] = {
      {dir / "none.conf", false, ""},
      {dir / "good.conf", true, dir / "clamd.sock" + ": No such file or directory"},
      {dir / "example.conf", true,
       dir / "example.conf" + ": it is the example as shipped, which clamd refuses"},
      {dir / "far.conf", true,
       dir / "far.conf" + ": it names no LocalSocket, and no TCPSocket on this machine's loopback"},
      {dir / "fifo.conf", true, dir / "fifo.conf" + ": it is not a regular file"},
      {dir / "huge.conf", true, dir / "huge.conf" + ": it is too large for a clamd.conf"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::setenv("TOVREL_CLAMD_CONF", c.conf.c_str(), 1), 0);
    const auto scanner = platform::system_malware_scanner();
    ASSERT_EQ(scanner != nullptr, c.scanner) << c.conf;
    if (!scanner) continue;
    const auto answer = scanner->scan(platform::Place{*folder, "file"});
    EXPECT_EQ(answer.kind, platform::ScanAnswer::Kind::unreachable) << c.conf;
    EXPECT_EQ(answer.text, c.why);
  }
  ::unsetenv("TOVREL_CLAMD_CONF");
}

TEST(Opinion, KeptInTheRecordAsItWasSaid) {
  RecordEntry entry;
  entry.time = "2026-12-16T10:00:00Z";
  entry.name = "report.pdf";
  entry.path = "/home/u/Downloads/report.pdf";
  entry.size = 39;
  entry.sha256 = std::string(64, 'a');
  const Opinion opinions[] = {
      {Opinion::Kind::found, "Win.Trojan.Agent-1\tfake\nline", "ClamAV 1.4.6/27000", 0, 0},
      {Opinion::Kind::clean, "", "ClamAV 1.4.6", 0, 0},
      {Opinion::Kind::too_big, "", "ClamAV 1.4.6", 3u << 20, 1u << 20},
      {Opinion::Kind::too_big, "MaxFiles", "ClamAV 1.4.6", 0, 0},
      {Opinion::Kind::failed, "its answer was cut short", "ClamAV 1.4.6", 0, 0},
  };
  for (const auto& opinion : opinions) {
    for (const auto mode : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(0755)}) {
      entry.opinion = opinion;
      entry.mode = mode;
      const auto reading = read_record(record_line(entry) + "\n");
      ASSERT_EQ(reading.entries.size(), 1u) << record_line(entry);
      EXPECT_EQ(reading.entries[0].opinion, opinion);
      EXPECT_EQ(reading.entries[0].mode, mode);
    }
  }
  // A verdict cut off, or one that is none, is a damaged line.
  entry.opinion = opinions[0];
  const std::string whole = record_line(entry);
  for (const std::string& damaged :
       {whole.substr(0, whole.rfind('\t')), whole.substr(0, whole.rfind("found:")) + "found:\tX",
        whole.substr(0, whole.rfind("found:")) + "too-big:1\tX",
        whole.substr(0, whole.rfind("found:")) + "fine\tX"}) {
    EXPECT_EQ(read_record(damaged + "\n").damaged_lines, 1u) << damaged;
  }
}

// A scanner that stopped at one of its limits did not scan the file whole,
// and that limit is said as what it is, never as a size it is not.
TEST(Opinion, ALimitIsSaidAsWhatItIs) {
  const struct {
    const char* limit;
    const char* line;
    const char* words;
  } cases[] = {
      {"MaxFiles", "it holds more files than ClamAV is set to look into (MaxFiles)",
       "past its MaxFiles limit"},
      {"MaxRecursion", "it holds archives nested deeper than ClamAV is set to open (MaxRecursion)",
       "past its MaxRecursion limit"},
      {"MaxFileSize", "a file in it is larger than ClamAV is set to scan (MaxFileSize)",
       "past its MaxFileSize limit"},
      {"MaxScanSize", "it holds more data than ClamAV is set to scan in one file (MaxScanSize)",
       "past its MaxScanSize limit"},
      {"MaxScanTime",
       "scanning it took longer than ClamAV is set to spend on one file (MaxScanTime)",
       "past its MaxScanTime limit"},
      {"MaxEmbeddedPE", "it is past one of the limits ClamAV is set to (MaxEmbeddedPE)",
       "past its MaxEmbeddedPE limit"},
      {"", "it is past one of the limits ClamAV is set to", "past one of its limits"},
  };
  for (const auto& c : cases) {
    const Opinion opinion{Opinion::Kind::too_big, c.limit, "ClamAV 1.4.6/27000", 0, 0};
    EXPECT_EQ(opinion_line("photos.zip", opinion),
              std::string("ClamAV did not scan 'photos.zip' whole: ") + c.line +
                  ", so it is not known to be clean.")
        << c.limit;
    EXPECT_EQ(opinion_words(opinion), std::string("not scanned whole by ClamAV (") + c.words + ")")
        << c.limit;
  }
  // A file over the size the scanner takes keeps its sizes.
  EXPECT_EQ(
      opinion_line("big.iso", {Opinion::Kind::too_big, "", "ClamAV 1.4.6", 3u << 20, 1u << 20}),
      "ClamAV did not scan 'big.iso': at 3072 KiB it is over its limit of 1024 KiB, so it "
      "is not known to be clean.");
}

// A scanner that answers as it is told to, one answer per call.
class ScriptedScanner final : public platform::MalwareScanner {
 public:
  // `slowly`: how long each answer takes, as a scanner that hangs makes
  // each question wait.
  ScriptedScanner(std::vector<platform::ScanAnswer> answers, int* asked,
                  std::chrono::milliseconds slowly = 0ms)
      : answers_(std::move(answers)), asked_(asked), slowly_(slowly) {}
  std::string name() const override { return "ClamAV"; }
  std::string version() override { return "ClamAV 9.9"; }
  platform::ScanAnswer scan(const platform::Place&, const std::atomic<bool>*) override {
    const auto answer = answers_.at(static_cast<std::size_t>(*asked_));
    ++*asked_;
    std::this_thread::sleep_for(slowly_);  // the wait itself is what is tested
    return answer;
  }

 private:
  std::vector<platform::ScanAnswer> answers_;
  int* asked_;
  std::chrono::milliseconds slowly_;
};

// A scanner out of reach is said once, not once per file; once more when it
// answers again; and one that hangs is left alone for a while.
TEST(SecondOpinionSays, AScannerOutOfReachOnceAndAgainWhenItIsBack) {
  using Kind = platform::ScanAnswer::Kind;
  const std::vector<platform::ScanAnswer> answers = {
      {Kind::unreachable, "/run/clamav/clamd.ctl: Connection refused", 0},
      {Kind::unreachable, "/run/clamav/clamd.ctl: No such file or directory", 0},
      {Kind::found, "Eicar-Signature", 0, true},
      {Kind::clean, "", 0, true},
      {Kind::unreachable, "it gave no answer within 30 s", 0},
  };
  const std::string away = scanner_away_line("ClamAV", "/run/clamav/clamd.ctl: Connection refused");
  const std::string back = scanner_back_line("ClamAV", 0);
  EXPECT_EQ(away,
            "Tovrel cannot reach ClamAV (/run/clamav/clamd.ctl: Connection refused): new files are "
            "judged by their names and contents alone until it answers again.");
  EXPECT_EQ(back, "ClamAV answers Tovrel again: new files are scanned.");
  // (Whether it is back is asked here by the files alone.)
  {
    test::RecordedConsole console;
    int asked = 0;
    SecondOpinion opinion(std::make_unique<ScriptedScanner>(answers, &asked), console, nullptr, 0ms,
                          1h);
    const platform::Place file;
    EXPECT_EQ(opinion.ask(file), std::nullopt);
    EXPECT_EQ(opinion.ask(file), std::nullopt);
    const auto found = opinion.ask(file);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (Opinion{Opinion::Kind::found, "Eicar-Signature", "ClamAV 9.9", 0, 0}));
    EXPECT_EQ(opinion.ask(file)->kind, Opinion::Kind::clean);
    EXPECT_EQ(opinion.ask(file), std::nullopt);
    EXPECT_EQ(
        console.lines(),
        (std::vector<std::string>{
            away, back,
            "Tovrel cannot reach ClamAV (it gave no answer within 30 s): new files are judged "
            "by their names and contents alone until it answers again."}));
  }
  // One that refuses at once is asked again with the next file, however
  // long the wait after a slow failure: it is back the moment it runs.
  {
    test::RecordedConsole console;
    int asked = 0;
    SecondOpinion opinion(std::make_unique<ScriptedScanner>(answers, &asked), console, nullptr, 1h,
                          1h);
    EXPECT_EQ(opinion.ask(platform::Place{}), std::nullopt);
    EXPECT_EQ(opinion.ask(platform::Place{}), std::nullopt);
    EXPECT_TRUE(opinion.ask(platform::Place{}));
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(console.lines(), (std::vector<std::string>{away, back}));
  }
  // One that makes a question wait is left alone meanwhile.
  {
    test::RecordedConsole console;
    int asked = 0;
    SecondOpinion opinion(std::make_unique<ScriptedScanner>(
                              std::vector<platform::ScanAnswer>{
                                  {Kind::unreachable, "it gave no answer within 1 s", 0}},
                              &asked, SecondOpinion::kSlowFailure + 100ms),
                          console, nullptr, 1h, 1h);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(opinion.ask(platform::Place{}), std::nullopt);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(console.lines(),
              std::vector<std::string>{
                  "Tovrel cannot reach ClamAV (it gave no answer within 1 s): new files are judged "
                  "by their names and contents alone until it answers again."});
  }
}

// A scanner that answers only when the test lets it, each file found to
// hold "Test.Sig".
// A scanner that reads what it is handed at once, and answers only when the
// test lets it: a file that says "EVIL" is found to hold "Test.Sig".
class GatedScanner final : public platform::MalwareScanner {
 public:
  explicit GatedScanner(std::shared_future<void> gate) : gate_(std::move(gate)) {}
  std::string name() const override { return "ClamAV"; }
  std::string version() override { return "ClamAV 9.9"; }
  platform::ScanAnswer scan(const platform::Place& place, const std::atomic<bool>*) override {
    std::string read;
    const auto looked = platform::look_into_beneath(
        place, [&](const platform::Contents& contents) { read = contents.read(0, 64); });
    ++started;
    gate_.wait();
    if (!looked) return {platform::ScanAnswer::Kind::gone, "", 0, true};
    if (read.find("EVIL") == std::string::npos)
      return {platform::ScanAnswer::Kind::clean, "", 0, true};
    return {platform::ScanAnswer::Kind::found, "Test.Sig", 0, true};
  }
  std::atomic<int> started{0};  // files read so far

 private:
  std::shared_future<void> gate_;
};

// A harmless name renamed while it waits for the scanner gets its verdict
// under its new name, scanned there; a file that takes its old name
// meanwhile gets a verdict of its own, not the one of the file it replaced.
TEST(SecondOpinionSays, WhatItFoundInAFileRenamedWhileItWaited) {
  test::TempDir dir;
  const std::string downloads = dir / "Downloads";
  test::make_dirs(downloads);
  std::promise<void> open;
  test::RecordedConsole said;
  auto gated = std::make_unique<GatedScanner>(open.get_future().share());
  const GatedScanner& scanner = *gated;
  SecondOpinion opinion(std::move(gated), said);
  test::ScreeningRigOf<SystemMover, test::HandWait> rig(dir / "held", HostRules("Linux"),
                                                        std::nullopt, &opinion);
  test::write_file(downloads + "/report.pdf", "EVIL\n");
  rig.screening.filescan(downloads + "/report.pdf");
  ASSERT_TRUE(rig.judging.whole("report.pdf"));
  // Read by the scanner, which has not answered yet.
  ASSERT_TRUE(test::wait_until([&] { return scanner.started == 1; }));
  ASSERT_EQ(::rename((downloads + "/report.pdf").c_str(), (downloads + "/final.pdf").c_str()), 0);
  const auto renamed = platform::place_of(downloads + "/final.pdf");
  ASSERT_TRUE(renamed);
  rig.screening.renamed(downloads + "/final.pdf", *renamed, downloads + "/report.pdf");
  test::write_file(downloads + "/report.pdf", "harmless\n");
  rig.screening.filescan(downloads + "/report.pdf");
  ASSERT_TRUE(rig.judging.whole("final.pdf"));
  ASSERT_TRUE(rig.judging.whole("report.pdf"));
  open.set_value();
  const std::string verified = "[ALERT] 'report.pdf' has been verified.";
  ASSERT_TRUE(test::wait_until([&] {
    const auto lines = rig.console.lines();
    return test::entry_exists(dir / "held/final.pdf") &&
           std::find(lines.begin(), lines.end(), verified) != lines.end();
  }));
  opinion.stop();
  // The finding goes to the scanner's own console here: the rig's is
  // built around it.
  EXPECT_EQ(said.lines(), std::vector<std::string>{"ClamAV found 'Test.Sig' in 'final.pdf'."});
  EXPECT_EQ(test::read_file(downloads + "/report.pdf"), "harmless\n");
  const auto lines = rig.console.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), verified), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[ALERT] \xF0\x9F\x93\xACTovrel has held 'final.pdf' for secondary review."),
            1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("held '") != line.npos; }),
            1);
}

// A scanner the test takes away and brings back: up, it finds "Test.Sig" in
// a file that says "EVIL"; away, it refuses every call at once.
class SwitchedScanner final : public platform::MalwareScanner {
 public:
  static constexpr const char* kWhy = "clamd.sock: Connection refused";
  std::string name() const override { return "ClamAV"; }
  std::string version() override { return up ? "ClamAV 9.9/1" : ""; }
  platform::ScanAnswer answers() override {
    if (!up) return {platform::ScanAnswer::Kind::unreachable, kWhy, 0, false};
    return {platform::ScanAnswer::Kind::clean, "ClamAV 9.9/1", 0, true};
  }
  platform::ScanAnswer scan(const platform::Place& place, const std::atomic<bool>*) override {
    if (!up) return {platform::ScanAnswer::Kind::unreachable, kWhy, 0, false};
    std::string read;
    const auto looked = platform::look_into_beneath(
        place, [&](const platform::Contents& contents) { read = contents.read(0, 64); });
    if (!looked) return {platform::ScanAnswer::Kind::gone, "", 0, true};
    ++scanned;
    if (read.find("EVIL") == std::string::npos) {
      return {platform::ScanAnswer::Kind::clean, "", 0, true};
    }
    return {platform::ScanAnswer::Kind::found, "Test.Sig", 0, true};
  }
  std::atomic<bool> up{true};
  std::atomic<int> scanned{0};
};

// What the guard says of its scanner at start: which one is in use, that
// there is none, or that it cannot be reached (on the desktop too); and
// what it leaves for `tovrel status` each time that changes.
TEST(SecondOpinionSays, WhichScannerIsInUseAtStart) {
  const struct {
    const char* what;
    bool scanner;
    bool up;
    std::vector<std::string> lines;
    std::vector<std::string> notices;
    ScannerState state;
  } cases[] = {
      {"none", false, false, {no_scanner_line()}, {}, {}},
      {"one that answers",
       true,
       true,
       {scanner_in_use_line("ClamAV 9.9/1")},
       {},
       {ScannerState::Reach::answers, "ClamAV 9.9/1", ""}},
      {"one out of reach",
       true,
       false,
       {scanner_away_line("ClamAV", SwitchedScanner::kWhy)},
       {scanner_away_message("ClamAV", SwitchedScanner::kWhy)},
       {ScannerState::Reach::away, "ClamAV", SwitchedScanner::kWhy}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::RecordedConsole console;
    test::HandNotifier notifier;
    const HostRules rules("Linux");
    Alerts alerts(rules, console, &notifier);
    auto scanner = std::make_unique<SwitchedScanner>();
    scanner->up = c.up;
    SecondOpinion opinion(c.scanner ? std::move(scanner) : nullptr, console, &alerts, 0ms, 1h);
    std::vector<ScannerState> states;
    opinion.on_state([&](const ScannerState& state) { states.push_back(state); });
    opinion.begin();
    opinion.stop();
    EXPECT_EQ(console.lines(), c.lines);
    EXPECT_EQ(notifier.started(), c.notices);
    EXPECT_EQ(states, std::vector<ScannerState>{c.state});
  }
}

// A scanner that went away is asked now and then whether it is back, with no
// file to ask about: its return is told (on the console, the desktop and
// for `status`), and what was verified while it was away and is still there
// is scanned then. A finding then is held and told as any finding; a file
// gone, or another in its place, is said nothing of.
TEST(SecondOpinionSays, WhatPassedWhileItWasAwayIsScannedWhenItIsBack) {
  test::TempDir dir;
  const std::string downloads = dir / "Downloads";
  test::make_dirs(downloads);
  test::RecordedConsole said;
  test::HandNotifier notifier;
  const HostRules rules("Linux");
  Alerts alerts(rules, said, &notifier);
  auto switched = std::make_unique<SwitchedScanner>();
  SwitchedScanner& scanner = *switched;
  scanner.up = false;
  SecondOpinion opinion(std::move(switched), said, &alerts, 0ms, 20ms);
  std::vector<ScannerState> states;
  std::mutex states_mutex;
  opinion.on_state([&](const ScannerState& state) {
    std::lock_guard lock(states_mutex);
    states.push_back(state);
  });
  test::ScreeningRigOf<SystemMover, test::HandWait> rig(dir / "held", rules, std::nullopt,
                                                        &opinion);
  opinion.begin();
  // Verified while it is away, each: one to be found, one removed and one
  // replaced before it is back, one clean.
  for (const char* name : {"report.pdf", "gone.pdf", "swapped.pdf", "notes.txt"}) {
    test::write_file(downloads + "/" + name,
                     name == std::string("notes.txt") ? "fine\n" : "EVIL\n");
    rig.screening.filescan(downloads + "/" + name);
    ASSERT_TRUE(rig.judging.whole(name));
    ASSERT_TRUE(test::wait_until([&] {
      const auto lines = rig.console.lines();
      return std::find(lines.begin(), lines.end(),
                       "[ALERT] '" + std::string(name) + "' has been verified.") != lines.end();
    })) << name;
  }
  ASSERT_EQ(::unlink((downloads + "/gone.pdf").c_str()), 0);
  // Another file in its place, made while the first still is, so that it
  // cannot take the first one's inode number where no birth time tells them
  // apart (the polling build's systems).
  test::write_file(downloads + "/swapped.new", "EVIL, but another file\n");
  ASSERT_EQ(::rename((downloads + "/swapped.new").c_str(), (downloads + "/swapped.pdf").c_str()),
            0);
  scanner.up = true;
  ASSERT_TRUE(test::wait_until([&] { return test::entry_exists(dir / "held/report.pdf"); }));
  // Asked in the order they were verified, one at a time: once the last is
  // read, what was said of the others is out. (The file in the place of
  // one is read too, and said nothing of: it has a verdict of its own.)
  ASSERT_TRUE(test::wait_until([&] { return scanner.scanned == 3; }));
  opinion.stop();
  // The scanner's own console: away, back, and the finding.
  Opinion found{Opinion::Kind::found, "Test.Sig", "ClamAV 9.9/1", 0, 0};
  found.source = Opinion::Source::once_back;
  EXPECT_EQ(said.lines(), (std::vector<std::string>{
                              scanner_away_line("ClamAV", SwitchedScanner::kWhy),
                              scanner_back_line("ClamAV", 4),
                              opinion_line("report.pdf", found),
                          }));
  EXPECT_EQ(opinion_line("report.pdf", found),
            "ClamAV found 'Test.Sig' in 'report.pdf' once it answered again.");
  EXPECT_EQ(notifier.started(),
            (std::vector<std::string>{scanner_away_message("ClamAV", SwitchedScanner::kWhy),
                                      scanner_back_message("ClamAV", 4),
                                      finding_message("report.pdf", found, true)}));
  EXPECT_EQ(notifier.looks(), (std::vector<std::optional<Look>>{look_of(Notice::scanner_away),
                                                                look_of(Notice::scanner_back),
                                                                look_of(Notice::finding)}));
  {
    std::lock_guard lock(states_mutex);
    EXPECT_EQ(states, (std::vector<ScannerState>{
                          {ScannerState::Reach::away, "ClamAV", SwitchedScanner::kWhy},
                          {ScannerState::Reach::answers, "ClamAV 9.9/1", ""}}));
  }
  // Held with its alert, after the verdict it had.
  const auto lines = rig.console.lines();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(),
                 "[ALERT] \xF0\x9F\x93\xACTovrel has held 'report.pdf' for secondary review."),
      1);
  EXPECT_EQ(test::read_file(downloads + "/swapped.pdf"), "EVIL, but another file\n");
  EXPECT_EQ(test::read_file(downloads + "/notes.txt"), "fine\n");
}

// What the scanner found once is known by its contents: by size and SHA-256,
// named for the first file it was found in; nothing else is a finding.
TEST(KnownFindings, KnownByTheContentsTheyWereFoundIn) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  const Opinion found{Opinion::Kind::found, "Test.Sig", "ClamAV 1.4.6", 0, 0};
  RecordEntry flagged;
  flagged.time = "2026-12-16T10:00:00Z";
  flagged.name = "quarterly-report.pdf";
  flagged.path = "/home/u/Downloads/quarterly-report.pdf";
  flagged.size = 23;
  flagged.sha256 = a;
  flagged.opinion = found;
  RecordEntry clean = flagged;
  clean.sha256 = b;
  clean.size = 99;
  clean.opinion = Opinion{Opinion::Kind::clean, "", "ClamAV 1.4.6", 0, 0};
  RecordEntry unhashed = flagged;
  unhashed.sha256 = "-";
  unhashed.size = 7;
  RecordEntry released = flagged;
  released.kind = RecordEntry::Kind::released;
  KnownFindings known;
  known.add_from({flagged, clean, unhashed, released});
  // The same contents found again later: still named for the first.
  known.add(23, a, found, "again.pdf", "2026-12-17T10:00:00Z");
  Opinion expected = found;
  expected.source = Opinion::Source::known;
  expected.known_as = "quarterly-report.pdf";
  expected.known_at = "2026-12-16T10:00:00Z";
  EXPECT_EQ(known.find(23, a), expected);
  EXPECT_TRUE(known.has_size(23));
  for (const auto size : {99u, 7u, 24u}) EXPECT_FALSE(known.has_size(size)) << size;
  EXPECT_EQ(known.find(23, b), std::nullopt);
  EXPECT_EQ(known.find(24, a), std::nullopt);
  EXPECT_EQ(known.find(99, b), std::nullopt);
}

// A file the scanner flagged before is held at once when its contents come
// again under another name, with no scanner to ask, and the line after its
// alert names the earlier finding; a file of the same size and other
// contents is verified. Released with a ticket, the flagged file is told as
// back where it was released, with what was found in it, not as verified.
TEST(KnownFindings, FlaggedContentsAreHeldAgainAndAReleaseOfThemSaysSo) {
  test::TempDir dir;
  const std::string downloads = dir / "Downloads";
  test::make_dirs(downloads);
  test::make_dirs(dir / "releases");
  const std::string flagged = "flagged contents\n";
  std::string sha256;
  test::write_file(dir / "sample", flagged);
  const auto folder = platform::Folder::open(dir.path());
  ASSERT_TRUE(folder);
  ASSERT_TRUE(hash_entry(platform::Place{*folder, "sample"}, sha256));
  KnownFindings known;
  const Opinion found{Opinion::Kind::found, "Test.Sig", "ClamAV 1.4.6", 0, 0};
  known.add(flagged.size(), sha256, found, "quarterly-report.pdf", "2026-12-16T10:00:00Z");
  test::RecordedConsole said;
  SecondOpinion opinion(nullptr, said);  // no scanner here at all
  test::ScreeningRigOf<SystemMover, test::HandWait> rig(dir / "held", HostRules("Linux"),
                                                        dir / "releases", &opinion, &known);
  test::write_file(downloads + "/annual-report.pdf", flagged);
  test::write_file(downloads + "/other.pdf", "other contents!!\n");  // of the same size
  for (const char* name : {"annual-report.pdf", "other.pdf"}) {
    rig.screening.filescan(downloads + "/" + name);
    ASSERT_TRUE(rig.judging.whole(name));
  }
  EXPECT_EQ(test::read_file(dir / "held/annual-report.pdf"), flagged);
  EXPECT_TRUE(test::entry_exists(downloads + "/other.pdf"));
  const auto known_line = opinion_line("annual-report.pdf", *known.find(flagged.size(), sha256));
  EXPECT_TRUE(known_line.starts_with(
      "ClamAV found 'Test.Sig' in 'annual-report.pdf' before: it is the same as "
      "'quarterly-report.pdf', held 2026-12-1"))
      << known_line;
  EXPECT_EQ(said.lines(), std::vector<std::string>{known_line});
  const auto lines = rig.console.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[ALERT] \xF0\x9F\x93\xACTovrel has held 'annual-report.pdf' for secondary "
                      "review."),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[ALERT] 'other.pdf' has been verified."),
            lines.end());

  // Released: back, with its finding, and not held again for it.
  std::string key;
  ASSERT_TRUE(rig.tickets.issue(
      {"annual-report.pdf", flagged.size(), sha256, 0, 0, seconds_of(rig.clock.now()) + 60}, key));
  ASSERT_EQ(::rename((dir / "held/annual-report.pdf").c_str(),
                     (downloads + "/annual-report.pdf").c_str()),
            0);
  rig.screening.filescan(downloads + "/annual-report.pdf");
  ASSERT_TRUE(rig.judging.whole("annual-report.pdf"));
  EXPECT_TRUE(test::entry_exists(downloads + "/annual-report.pdf"));
  const auto released = test::split_lines(
      "[ALERT] " + released_message("annual-report.pdf", downloads, found) + "\n");
  const auto after = rig.console.lines();
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(after.end() - 2, after.end()), released);
  EXPECT_EQ(released[0], "[ALERT] \xE2\x86\xA9\xEF\xB8\x8F'annual-report.pdf' is back in " +
                             downloads + ", where you released it.");
  EXPECT_EQ(released[1], "ClamAV found 'Test.Sig' in it: open it only if you are sure it is safe.");
}

}  // namespace
}  // namespace tovrel
