// The system's malware scanner as the guard asks it: a clamd that hangs or
// breaks off costs a bounded wait, and a real clamd of the tests' own, with
// a database of one signature, finds what the guard holds, tells and keeps.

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

// A server on a local socket that takes one call and then does what a test
// says: the scanner's side of a clamd that hangs or breaks off.
class FakeClamd {
 public:
  explicit FakeClamd(const std::string& path) : path_(path) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 4) != 0) {
      throw std::runtime_error("cannot listen on " + path);
    }
  }
  // Takes the next call and reads what it sends, up to its first pause.
  platform::UniqueFd take() {
    platform::UniqueFd call(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char piece[256];
    (void)::recv(call.get(), piece, sizeof piece, 0);
    return call;
  }

 private:
  std::string path_;
  platform::UniqueFd listener_;
};

TEST(ClamdAnswers, AScannerThatHangsOrBreaksOffCostsABoundedWait) {
  test::TempDir dir;
  test::write_file(dir / "setup.sh", "echo hi\n");
  const auto folder = platform::Folder::open(dir.path());
  ASSERT_TRUE(folder);
  const platform::Place file{*folder, "setup.sh"};
  platform::ClamdConf conf;
  conf.local_socket = dir / "clamd.sock";
  FakeClamd fake(conf.local_socket);
  platform::ScanBounds bounds;
  bounds.answer = 300ms;
  bounds.per_mib = 0ms;
  const auto scanner = platform::clamd_scanner(conf, bounds);
  using Kind = platform::ScanAnswer::Kind;
  struct Case {
    const char* what;
    std::function<void(platform::UniqueFd&)> act;  // with the call taken
    Kind kind;
    std::string text;
  } cases[] = {
      {"accepts and never answers", [](platform::UniqueFd&) {}, Kind::unreachable,
       "it gave no answer within 300 ms"},
      {"breaks off halfway through its answer",
       [](platform::UniqueFd& call) {
         (void)::send(call.get(), "fd[5]: Tovrel.Te", 16, MSG_NOSIGNAL);
         call.reset();
       },
       Kind::failed, "its answer was cut short"},
      {"answers what is no verdict",
       [](platform::UniqueFd& call) {
         (void)::send(call.get(), "UNKNOWN COMMAND\0", 16, MSG_NOSIGNAL);
       },
       Kind::failed, "it answered something else than a verdict"},
      {"says it could not",
       [](platform::UniqueFd& call) {
         (void)::send(call.get(), "fd[5]: Can't open file ERROR\0", 29, MSG_NOSIGNAL);
       },
       Kind::failed, "Can't open file"},
      {"says it could not, with its own full stop",
       [](platform::UniqueFd& call) {
         const std::string_view said =
             "fd[5]: File path check failure: No such file or directory. ERROR";
         (void)::send(call.get(), said.data(), said.size() + 1, MSG_NOSIGNAL);
       },
       Kind::failed, "File path check failure: No such file or directory"},
      {"stopped at a limit",
       [](platform::UniqueFd& call) {
         const std::string_view said = "fd[5]: Heuristics.Limits.Exceeded.MaxScanTime FOUND";
         (void)::send(call.get(), said.data(), said.size() + 1, MSG_NOSIGNAL);
       },
       Kind::too_big, "MaxScanTime"},
      {"stopped at a limit it does not name",
       [](platform::UniqueFd& call) {
         const std::string_view said = "fd[5]: Heuristics.Limits.Exceeded FOUND";
         (void)::send(call.get(), said.data(), said.size() + 1, MSG_NOSIGNAL);
       },
       Kind::too_big, ""},
  };
  for (const auto& c : cases) {
    auto asked = std::async(std::launch::async, [&] { return scanner->scan(file); });
    platform::UniqueFd call = fake.take();
    c.act(call);
    // Bounded however it ends: the wait is 300 ms, and the test's bound far
    // beyond it, so that a loaded machine cannot fail it.
    ASSERT_EQ(asked.wait_for(30s), std::future_status::ready) << c.what;
    const auto answer = asked.get();
    EXPECT_EQ(answer.kind, c.kind) << c.what;
    EXPECT_EQ(answer.text, c.text) << c.what;
  }
  // No one listening at all.
  conf.local_socket = dir / "none.sock";
  const auto answer = platform::clamd_scanner(conf, bounds)->scan(file);
  EXPECT_EQ(answer.kind, Kind::unreachable);
  EXPECT_EQ(answer.text, dir / "none.sock" + ": No such file or directory");
}

// The guard with a real clamd beside it.
class Scanned : public test::Tovrel {
 protected:
  Scanned() : Scanned("1M", "") {}
  // `max_file` and `more`: as test::Clamd takes them.
  Scanned(const std::string& max_file, const std::string& more)
      : clamd_(dir_ / "clamd", sample_, max_file, more) {}
  // Unlike anything a test writes otherwise.
  const std::string sample_ = "tovrel sample: flagged by the test's own one-line database\n";
  test::Clamd clamd_;

  void start_with_clamd() {
    ASSERT_TRUE(clamd_.start()) << test::read_file(dir_ / "clamd/clamd.log");
    program_ = std::make_unique<test::Program>(
        std::map<std::string, std::string>{{"HOME", home_},
                                           {"PATH", dir_ / "bin"},
                                           {"TOOL_LOG", log_},
                                           {"TOVREL_CLAMD_CONF", clamd_.conf()}},
        std::vector<std::string>{}, 0);
    ASSERT_TRUE(program_->wait_for_line("Tovrel starting watch on: " + downloads_));
    ASSERT_TRUE(program_->wait_until_watching(downloads_));
  }
  test::Ran tovrel(const std::vector<std::string>& args) const {
    return test::run_tovrel(args, {{"HOME", home_}, {"PATH", dir_ / "bin"}});
  }
  std::string record() const { return test::read_file(home_ + "/.local/state/tovrel/holds"); }
  std::size_t index_of(const std::string& line) const {
    const auto lines = program_->lines();
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
  }
  // The bytes of a zip of `members` (names in `scratch`), as zip makes it.
  std::string zip(const std::string& name, const std::vector<std::string>& members) const {
    const std::string scratch = dir_ / "scratch";
    std::vector<std::string> argv{"zip", "-q", "-j", scratch + "/" + name};
    for (const auto& member : members) argv.push_back(scratch + "/" + member);
    const auto [status, out] = test::run_capture(argv, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(status, 0) << out;
    return test::read_file(scratch + "/" + name);
  }
  bool said_one_starting(const std::string& start) const {
    for (const auto& line : program_->lines()) {
      if (line.starts_with(start)) return true;
    }
    return false;
  }
};

TEST_F(Scanned, WhatClamdFindsIsHeldToldKeptAndLetOutOnlyWhenForced) {
  start_with_clamd();
  const std::string finding = test::Clamd::kFinding;
  const std::string found_in_setup = "ClamAV found '" + finding + "' in 'setup.sh'.";
  const std::string found_in_report = "ClamAV found '" + finding + "' in 'report.pdf'.";
  // A harmless name that the scanner flags is held as any suspicious file,
  // the finding on the line after the alert, and on the desktop. (Alone, so
  // that no notification is gathered into a summary.)
  ASSERT_EQ(tool_runs(1).size(), 1u);
  test::write_file(downloads_ + "/report.pdf", sample_);
  ASSERT_TRUE(program_->wait_for_line(found_in_report, 60s));
  const auto held = held_lines(downloads_ + "/report.pdf", "report.pdf");
  EXPECT_EQ(later_lines(),
            (std::vector<std::string>{held[0], held[1], held[2], held[3], found_in_report}));
  EXPECT_TRUE(test::entry_exists(held_ + "/report.pdf"));
  // The alert and the finding are started one after the other, and either
  // may write down its arguments first.
  const auto runs = tool_runs(3);
  ASSERT_EQ(runs.size(), 3u);
  const std::string expected = notify_send_body(
      finding_message("report.pdf", Opinion{Opinion::Kind::found, finding, "ClamAV", 0, 0}, true));
  EXPECT_TRUE(runs[1].back() == expected || runs[2].back() == expected);
  EXPECT_NE(expected.find("ClamAV found '" + finding + "' in 'report.pdf'.\nIt is held"),
            std::string::npos);

  test::write_file(downloads_ + "/setup.sh", sample_);
  test::write_file(downloads_ + "/tool.run", "#!/bin/sh\necho fine\n");
  test::write_file(downloads_ + "/big.run", std::string((2u << 20) + 1, 'x'));
  test::write_file(downloads_ + "/notes.txt", "nothing to see\n");
  test::write_file(downloads_ + "/movie.mkv", std::string((2u << 20) + 1, 'x'));
  const std::string too_big =
      "ClamAV did not scan 'big.run': at 2048 KiB it is over its limit of 1024 KiB, so it is "
      "not known to be clean.";
  for (const auto& line :
       {found_in_setup, too_big, std::string("[ALERT] 'notes.txt' has been verified.")}) {
    ASSERT_TRUE(program_->wait_for_line(line, 60s)) << line;
  }
  ASSERT_TRUE(test::wait_until(
      [&] {
        for (const auto& line : program_->lines()) {
          if (line.starts_with("ClamAV ") &&
              line.ends_with(" found nothing it knows in 'tool.run'.")) {
            return true;
          }
        }
        return false;
      },
      60s));
  // A verified file the scanner did not look into is not said to be clean.
  const auto verified = verified_lines(downloads_ + "/movie.mkv", "movie.mkv");
  const std::string not_scanned =
      "ClamAV did not scan 'movie.mkv': at 2048 KiB it is over its limit of 1024 KiB, so it is "
      "not known to be clean.";
  ASSERT_TRUE(program_->wait_for_line(not_scanned, 60s));
  const auto all = program_->lines();
  const std::size_t movie = index_of(verified[1]);
  ASSERT_LT(movie + 2, all.size());
  EXPECT_EQ(std::vector<std::string>(all.begin() + movie, all.begin() + movie + 3),
            (std::vector<std::string>{verified[1], verified[2], not_scanned}));
  // A held file's verdict comes after its alert.
  EXPECT_GT(index_of(found_in_setup),
            index_of(held_lines(downloads_ + "/setup.sh", "setup.sh")[1]));
  EXPECT_TRUE(test::entry_exists(downloads_ + "/notes.txt"));

  // The record keeps each verdict; list shows it.
  ASSERT_TRUE(test::wait_until([&] {
    const std::string text = record();
    return text.find("\ttool.run\t") != std::string::npos &&
           text.find("\tbig.run\t") != std::string::npos;
  }));
  const auto listed = tovrel({"list"});
  EXPECT_NE(listed.out.find("report.pdf  from ~/Downloads: ClamAV found '" + finding + "'"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find(": ClamAV found nothing it knows"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(": not scanned by ClamAV (over its limit of 1024 KiB)"),
            std::string::npos)
      << listed.out;
  const auto json = test::parse_json(tovrel({"list", "--json"}).out);
  std::map<std::string, std::string> verdicts;
  for (const auto& row : json.items) {
    verdicts[row["name"].text] = row["scan"]["verdict"].text + "|" + row["scan"]["finding"].text;
    EXPECT_TRUE(row["scan"]["scanner"].text.starts_with("ClamAV 1.")) << row["name"].text;
  }
  EXPECT_EQ(verdicts, (std::map<std::string, std::string>{{"big.run", "too-big|null"},
                                                          {"report.pdf", "found|" + finding},
                                                          {"setup.sh", "found|" + finding},
                                                          {"tool.run", "clean|null"}}));

  // A flagged file goes out only when the user insists.
  test::make_dirs(dir_ / "out");
  const auto refused = tovrel({"release", "report.pdf", "--to", dir_ / "out"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "tovrel: 'report.pdf' stays held: ClamAV found '" + finding +
                             "' in it; 'tovrel release --force report.pdf' lets it out all the "
                             "same\n");
  EXPECT_TRUE(test::entry_exists(held_ + "/report.pdf"));
  const auto forced = tovrel({"release", "--force", "report.pdf", "--to", dir_ / "out"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(test::read_file(dir_ / "out/report.pdf"), sample_);
  EXPECT_EQ(tovrel({"release", "tool.run", "--to", dir_ / "out"}).status, 0);
}

// What the user is told stays true when a flagged file is let out, and
// while clamd is away and back: a released file is back, not verified, with
// its finding; its contents under another name are held at once, clamd or
// not; clamd's absence and return reach the desktop and `status`; and what
// was verified while it was away is scanned, and held, once it is back.
TEST_F(Scanned, WhatWasFlaggedStaysKnownThroughAReleaseAndAnOutage) {
  start_with_clamd();
  const std::string finding = test::Clamd::kFinding;
  test::write_file(downloads_ + "/report.pdf", sample_);
  ASSERT_TRUE(program_->wait_for_line("ClamAV found '" + finding + "' in 'report.pdf'.", 60s));
  ASSERT_TRUE(test::wait_until([&] { return record().find("\treport.pdf\t") != record().npos; }));

  const auto forced = tovrel({"release", "--force", "report.pdf"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  const Opinion found{Opinion::Kind::found, finding, "ClamAV", 0, 0};
  const auto released =
      test::split_lines("[ALERT] " + released_message("report.pdf", downloads_, found) + "\n");
  for (const auto& line : released) ASSERT_TRUE(program_->wait_for_line(line, 60s)) << line;
  EXPECT_EQ(index_of(released[1]), index_of(released[0]) + 1);
  EXPECT_FALSE(said_one_starting("[ALERT] 'report.pdf' has been verified."));
  EXPECT_EQ(test::read_file(downloads_ + "/report.pdf"), sample_);

  clamd_.kill();
  test::write_file(downloads_ + "/annual-report.pdf", sample_);
  ASSERT_TRUE(test::wait_until(
      [&] {
        return said_one_starting("ClamAV found '" + finding +
                                 "' in 'annual-report.pdf' before: it is the same as "
                                 "'report.pdf', held ");
      },
      60s));
  EXPECT_TRUE(test::wait_until([&] { return test::entry_exists(held_ + "/annual-report.pdf"); }));

  // A zip of the flagged file: other contents, which only clamd knows.
  test::make_dirs(dir_ / "scratch");
  test::write_file(dir_ / "scratch/inner.bin", sample_);
  test::write_file(downloads_ + "/later.zip", zip("later.zip", {"inner.bin"}));
  ASSERT_TRUE(program_->wait_for_line("[ALERT] 'later.zip' has been verified.", 60s));
  ASSERT_TRUE(test::wait_until([&] { return said_one_starting("Tovrel cannot reach ClamAV ("); }));
  const auto away = tovrel({"status"});
  EXPECT_NE(away.out.find("Its malware scanner, ClamAV, has not answered since "),
            std::string::npos)
      << away.out;

  ASSERT_TRUE(clamd_.start());
  ASSERT_TRUE(program_->wait_for_line(scanner_back_line("ClamAV", 1), 60s));
  ASSERT_TRUE(program_->wait_for_line(
      "ClamAV found '" + finding + "' in 'later.zip' once it answered again.", 60s));
  EXPECT_TRUE(test::wait_until([&] { return test::entry_exists(held_ + "/later.zip"); }));
  const auto back = tovrel({"status"});
  EXPECT_NE(back.out.find("Its malware scanner, ClamAV "), std::string::npos) << back.out;
  EXPECT_NE(back.out.find(", answers: new files are scanned."), std::string::npos) << back.out;

  // Away and back reached the desktop too, as Tovrel's own notices.
  bool told_away = false;
  bool told_back = false;
  ASSERT_TRUE(test::wait_until([&] {
    for (const auto& run : test::read_tool_log(log_)) {
      const bool own = std::find(run.begin(), run.end(), "--app-name=Tovrel") != run.end();
      told_away |= own && run.back().starts_with("Tovrel cannot reach ClamAV: ");
      told_back |= own && run.back() == notify_send_body(scanner_back_message("ClamAV", 1));
    }
    return told_away && told_back;
  })) << told_away
      << told_back;
}

// A clamd told to alert on its limits (AlertExceedsMax): a file it stopped
// at one of them is verified, and the line after says it was not scanned
// whole, and why.
class ScannedToItsLimits : public Scanned {
 protected:
  ScannedToItsLimits()
      : Scanned("200K", "AlertExceedsMax yes\nMaxFiles 5\nMaxRecursion 2\nMaxScanSize 100K\n") {}
};

TEST_F(ScannedToItsLimits, EachLimitIsSaidAsWhatItIs) {
  start_with_clamd();
  test::make_dirs(dir_ / "scratch");
  const auto member = [&](const std::string& name, const std::string& contents) {
    test::write_file(dir_ / "scratch/" + name, contents);
    return name;
  };
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(member("photo" + std::to_string(i), "a photo"));
  member("deep0", "at the bottom\n");
  for (int i = 1; i <= 4; ++i) {
    zip("deep" + std::to_string(i) + ".zip",
        {i == 1 ? "deep0" : "deep" + std::to_string(i - 1) + ".zip"});
  }
  // (A file over MaxFileSize is never sent: its size is said. Scan time is
  // not made to run out here, where a loaded machine would decide it; the
  // words of that answer are read from a stand-in in ClamdAnswers.)
  const struct {
    const char* name;
    const char* limit;
    std::string contents;  // a few KiB at most: under every size limit
  } cases[] = {
      {"photos.zip", "MaxFiles", zip("photos.zip", twelve)},
      {"nested.zip", "MaxRecursion", zip("nested.zip", {"deep4.zip"})},
      {"much.zip", "MaxScanSize",
       zip("much.zip",
           {member("a", std::string(60 << 10, 'a')), member("b", std::string(60 << 10, 'b')),
            member("c", std::string(60 << 10, 'c'))})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(downloads_ + "/" + c.name, c.contents);
    const std::string line =
        opinion_line(c.name, Opinion{Opinion::Kind::too_big, c.limit, "ClamAV", 0, 0});
    ASSERT_TRUE(program_->wait_for_line(line, 60s));
    const auto verified = verified_lines(downloads_ + "/" + c.name, c.name);
    const auto all = program_->lines();
    const std::size_t at = index_of(verified[1]);
    ASSERT_LT(at + 2, all.size());
    EXPECT_EQ(std::vector<std::string>(all.begin() + at, all.begin() + at + 3),
              (std::vector<std::string>{verified[1], verified[2], line}));
    EXPECT_TRUE(test::entry_exists(downloads_ + "/" + c.name));
  }
}

// clamd gone in the middle of a burst: every file is held all the same,
// and one line says so; when it is back, one line says that, and files are
// scanned again.
TEST_F(Scanned, AScannerThatStopsMidBurstCostsOneLineAndHoldingGoesOn) {
  start_with_clamd();
  const auto burst = [&](const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) {
      test::write_file(downloads_ + "/" + prefix + std::to_string(i) + ".sh", "echo hi\n");
    }
  };
  burst("a", 30);
  ASSERT_TRUE(test::wait_until(
      [&] {
        for (const auto& line : program_->lines()) {
          if (line.find(" found nothing it knows in 'a") != std::string::npos) return true;
        }
        return false;
      },
      60s));
  clamd_.kill();
  burst("b", 30);
  ASSERT_TRUE(test::wait_until(
      [&] {
        for (int i = 0; i < 30; ++i) {
          for (const char* prefix : {"a", "b"}) {
            if (!test::entry_exists(held_ + "/" + prefix + std::to_string(i) + ".sh")) return false;
          }
        }
        return true;
      },
      60s));
  const auto said = [&](const std::string& start) {
    int count = 0;
    for (const auto& line : program_->lines()) count += line.starts_with(start) ? 1 : 0;
    return count;
  };
  // Every held file is recorded, whatever the scanner did.
  ASSERT_TRUE(test::wait_until(
      [&] {
        const std::string text = record();
        return static_cast<int>(std::count(text.begin(), text.end(), '\n')) == 60;
      },
      60s));
  // Each file's lines go out before its record line, but reach the test
  // through a pipe that a thread of its own reads: they are waited for.
  EXPECT_TRUE(
      test::wait_until([&] { return said("Please individually verify before proceeding") >= 60; }));
  EXPECT_EQ(said("Tovrel cannot reach ClamAV (" + clamd_.socket() + ": "), 1);
  EXPECT_EQ(said("Please individually verify before proceeding"), 60);

  ASSERT_TRUE(clamd_.start());
  // It is left alone for a few seconds after it was found gone: files come
  // one by one until one is scanned.
  int more = 0;
  ASSERT_TRUE(test::wait_until(
      [&] {
        const std::string name = "c" + std::to_string(more++) + ".sh";
        test::write_file(downloads_ + "/" + name, "echo hi\n");
        return program_->wait_for_line("ClamAV answers Tovrel again: new files are scanned.", 1s);
      },
      120s));
  EXPECT_EQ(said("ClamAV answers Tovrel again"), 1);
  EXPECT_EQ(said("Tovrel cannot reach ClamAV"), 1);
}

}  // namespace
}  // namespace tovrel
