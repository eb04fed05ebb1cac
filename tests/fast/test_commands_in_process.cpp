// The commands run in this process, over a tree of the test's own: a home
// with its Downloads, quarantine, state folder and trash, a clock that stands
// still, the host rules of any system, and streams that keep what is said.
// (tests/system/test_manage.cpp runs the same commands through the binary.)

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/commands.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"
#include "core/one_guard.hpp"
#include "core/record.hpp"
#include "core_fakes.hpp"
#include "desktop.hpp"
#include "held_lines.hpp"
#include "platform/sha256.hpp"
#include "support.hpp"
#include "support_posix.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;

// What a command said, kept; what was asked for can be made to fail.
class KeptStreams final : public CommandStreams {
 public:
  platform::Status out(std::string_view line) override {
    if (failing != 0) return platform::Error{failing, {}};
    out_text.append(line).push_back('\n');
    return {};
  }
  void err(std::string_view line) override { err_text.append(line).push_back('\n'); }

  std::string out_text;
  std::string err_text;
  int failing = 0;  // the error number every line of what was asked for fails with
};

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

std::string sha256_of(const std::string& text) {
  platform::Sha256 hash;
  hash.add(text);
  auto digest = hash.hex();
  return digest ? *digest : "not made: " + digest.detail();
}

class CommandsInProcess : public ::testing::Test {
 protected:
  // Local times are said in UTC, whatever this machine's zone.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    ::setenv("TZ", "UTC", 1);
    test::make_dirs(paths_.downloads);
  }
  void TearDown() override {
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

  Ran run(const std::vector<std::string>& args, const HostRules& rules = HostRules("Linux"),
          int failing = 0) {
    // Where no lease says who writes a file (the polling build), a file
    // changed within the last second is taken to be still written, and is
    // not released or moved to the Trash: the held files wait out that
    // second first.
    if (!args.empty() && (args[0] == "release" || args[0] == "delete" || args[0] == "purge")) {
      for (const auto& name : test::list_names(paths_.quarantine)) {
        EXPECT_TRUE(test::settle_unleased(paths_.quarantine + "/" + name)) << name;
      }
    }
    KeptStreams streams;
    streams.failing = failing;
    Ran ran;
    ran.status = run_command(args, {paths_, rules, clock_, streams, record_wait_});
    ran.out = streams.out_text;
    ran.err = streams.err_text;
    return ran;
  }

  // The record's time of `age` before the test's clock.
  std::string ago(std::chrono::seconds age) const { return utc_text(clock_.at - age); }

  // A held file put in place as a guard holds it (its contents its name,
  // without its execute bits), and the record's line of its hold at
  // `held_at`, from `from`; none when `held_at` is nullopt.
  void place_held(const std::string& name, std::optional<std::string> held_at,
                  const std::string& from = "", const std::string& reason = "",
                  std::optional<std::uint32_t> mode = std::nullopt,
                  std::optional<Opinion> opinion = std::nullopt) {
    test::make_dirs(paths_.quarantine);
    const std::string path = paths_.quarantine + "/" + name;
    test::write_file(path, name);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    if (!held_at) return;
    RecordEntry entry;
    entry.time = *held_at;
    entry.name = name;
    entry.path = from.empty() ? paths_.downloads + "/" + name : from;
    entry.size = name.size();
    entry.sha256 = sha256_of(name);
    entry.reason = reason;
    entry.mode = mode;
    entry.opinion = opinion;
    entry.file = test::file_in(paths_.quarantine, name);
    test::make_dirs(*paths_.state);
    std::ofstream(*paths_.record(), std::ios::app) << record_line(entry) << "\n";
  }
  std::string record() const { return test::read_file(*paths_.record()); }
  // The record's line that says the held file `name`, as it is now, went to
  // `where` at the test clock's time (released, or to the Trash).
  std::string note_of(RecordEntry::Kind kind, const std::string& name,
                      const std::string& where) const {
    RecordEntry note;
    note.kind = kind;
    note.time = utc_text(clock_.at);
    note.name = name;
    note.path = where;
    note.file = test::file_in(paths_.quarantine, name);
    return record_line(note) + "\n";
  }

  test::TempDir dir_;
  const std::string home_ = dir_ / "home";
  Paths paths_{home_ + "/.tovrelquarantine", home_ + "/Downloads", home_,
               home_ + "/.local/state/tovrel", home_ + "/.local/share/Trash"};
  test::FixedClock clock_;  // 2026-12-11 14:40:00 UTC
  std::optional<std::string> saved_tz_;
  std::chrono::milliseconds record_wait_ = 10s;  // how long release waits for a line
};

// A guard that runs, as far as the commands can tell: another process holds
// the lock in the state folder, with a guard's note in it, until this ends.
class RunningGuard {
 public:
  RunningGuard(const Paths& paths, const std::string& log) {
    test::make_dirs(*paths.state);
    const std::int64_t since = seconds_of(std::chrono::system_clock::now()) - 60;
    test::write_file(*paths.guard_lock(), guard_note_text({4242, since, paths.downloads}));
    const std::string locked = log + ".locked";
    pid_ = test::spawn({"/usr/bin/python3", "-c",
                        "import fcntl, sys, time\n"
                        "f = open(sys.argv[1], 'r+')\n"
                        "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                        "open(sys.argv[2], 'w').close()\n"
                        "time.sleep(600)\n",
                        *paths.guard_lock(), locked},
                       {{"PATH", "/usr/bin:/bin"}}, log);
    held_ = test::wait_until([&] { return test::entry_exists(locked); }, 30s);
  }
  ~RunningGuard() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

const Opinion kClean{Opinion::Kind::clean, "", "ClamAV 1.4.6/27000"};
const Opinion kFound{Opinion::Kind::found, "Eicar-Test-Signature", "ClamAV 1.4.6/27000"};

// One line per file, newest first and a file held before anything was
// recorded last: when, how long ago, the name in a column, where it came
// from (its folder, where it kept its name, below the home as '~'), and what
// it is; then how many, and what can be done.
TEST_F(CommandsInProcess, ListSaysOneLinePerFileNewestFirst) {
  place_held("a.sh", "2026-12-09T14:00:00Z", paths_.downloads + "/tools/a.sh",
             "a Linux program (ELF executable)", 0755);
  place_held("b.run", ago(3min + 5s), paths_.downloads + "/b (1).run", "", std::nullopt, kClean);
  place_held("c.bin", std::nullopt);
  const Ran listed = run({"list"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.err, "");
  EXPECT_EQ(test::split_lines(listed.out),
            (std::vector<std::string>{
                "2026-12-11 14:36:55 (3 min ago)     b.run  from ~/Downloads/b (1).run: ClamAV "
                "found nothing it knows",
                "2026-12-09 14:00:00 (2 days ago)    a.sh   from ~/Downloads/tools: a Linux "
                "program (ELF executable)",
                "c.bin  (held before tovrel kept a record)", "3 files held in ~/.tovrelquarantine.",
                "'tovrel show NAME' for details, 'tovrel release NAME' to put one back, "
                "'tovrel delete NAME' to move it to the Trash."}));
}

TEST_F(CommandsInProcess, ListLongSaysAllTheRecordHas) {
  place_held("a.sh", "2026-12-09T14:00:00Z", "", "a Linux program (script)", 0750, kFound);
  place_held("c.bin", std::nullopt);
  const Ran listed = run({"list", "--long"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(test::split_lines(listed.out),
            (std::vector<std::string>{"a.sh", "  from    " + paths_.downloads + "/a.sh",
                                      "  held    2026-12-09 14:00:00 (2 days ago)",
                                      "  size    4 bytes", "  sha256  " + sha256_of("a.sh"),
                                      "  why     it is a Linux program (script)",
                                      "  scan    ClamAV found 'Eicar-Test-Signature' (ClamAV "
                                      "1.4.6/27000)",
                                      "", "c.bin", "  (held before tovrel kept a record)"}));
}

// --json: every field for scripts, null where the record has nothing.
TEST_F(CommandsInProcess, ListJsonGivesEveryFieldOrNull) {
  place_held("a.sh", "2026-12-09T14:00:00Z", "", "a Linux program (script)", 0750, kFound);
  place_held("c.bin", std::nullopt);
  const Ran listed = run({"list", "--json"});
  EXPECT_EQ(listed.status, 0);
  const auto json = test::parse_json(listed.out);
  ASSERT_EQ(json.items.size(), 2u) << listed.out;
  const auto& a = json.items[0];
  EXPECT_EQ(a["name"].text, "a.sh");
  EXPECT_EQ(a["from"].text, paths_.downloads + "/a.sh");
  EXPECT_EQ(a["held"].text, "2026-12-09T14:00:00Z");
  EXPECT_EQ(a["size"].text, "4");
  EXPECT_EQ(a["sha256"].text, sha256_of("a.sh"));
  EXPECT_EQ(a["origin"].kind, test::Json::Kind::null);
  EXPECT_EQ(a["reason"].text, "a Linux program (script)");
  EXPECT_EQ(a["quarantined"].text, paths_.quarantine + "/a.sh");
  EXPECT_EQ(a["mode"].text, "0750");
  EXPECT_EQ(a["scan"]["verdict"].text, "found");
  EXPECT_EQ(a["scan"]["finding"].text, "Eicar-Test-Signature");
  EXPECT_EQ(a["scan"]["scanner"].text, "ClamAV 1.4.6/27000");
  EXPECT_EQ(a["record"].text, "recorded");
  EXPECT_EQ(a["cut_short"].kind, test::Json::Kind::null);
  const auto& c = json.items[1];
  EXPECT_EQ(c["name"].text, "c.bin");
  EXPECT_EQ(c["quarantined"].text, paths_.quarantine + "/c.bin");
  EXPECT_EQ(c["record"].text, "none");
  for (const char* field : {"from", "held", "size", "sha256", "mode", "scan", "cut_short"}) {
    EXPECT_EQ(c[field].kind, test::Json::Kind::null) << field;
  }
}

TEST_F(CommandsInProcess, NothingHeldIsSaidSo) {
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"list"}, "Nothing is held in " + paths_.quarantine + ".\n"},
      {{"list", "--long"}, "Nothing is held in " + paths_.quarantine + ".\n"},
      {{"list", "--json"}, "[]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Ran listed = run(c.args);
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, c.out);
    EXPECT_EQ(listed.err, "");
  }
}

// A command that only tells fails when what it tells cannot be written, so
// that a script does not take nothing written for nothing held; but a reader
// that went away (`tovrel list | head`) had what it wanted: the command ends
// quietly, with the status a closed pipe gives a program. One that acted
// stays done, and says nothing of it.
TEST_F(CommandsInProcess, WhatCannotBeWrittenFailsACommandThatOnlyTells) {
  place_held("a.sh", ago(1h));
  const struct {
    std::vector<std::string> args;
    int failing;
    int status;
    std::string err;
  } cases[] = {
      {{"list"},
       ENOSPC,
       1,
       "tovrel: what was asked for could not be written: No space left on device\n"},
      {{"list", "--long"},
       ENOSPC,
       1,
       "tovrel: what was asked for could not be written: "
       "No space left on device\n"},
      {{"--help"}, EIO, 1, "tovrel: what was asked for could not be written: Input/output error\n"},
      {{"list"}, EPIPE, kReaderGone, ""},
      {{"list", "--long"}, EPIPE, kReaderGone, ""},
      {{"show", "a.sh"}, EPIPE, kReaderGone, ""},
      {{"--help"}, EPIPE, kReaderGone, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + std::to_string(c.failing));
    const Ran ran = run(c.args, HostRules("Linux"), c.failing);
    EXPECT_EQ(ran.status, c.status);
    EXPECT_EQ(ran.err, c.err);
  }
  EXPECT_EQ(kReaderGone, 128 + SIGPIPE);
  for (const int failing : {EPIPE, ENOSPC}) {
    SCOPED_TRACE(failing);
    place_held("b.sh", ago(1h));
    const Ran deleted = run({"delete", "b.sh"}, HostRules("Linux"), failing);
    EXPECT_EQ(deleted.status, 0);
    EXPECT_EQ(deleted.err, "");
    EXPECT_FALSE(test::entry_exists(paths_.quarantine + "/b.sh"));
    std::filesystem::remove_all(*paths_.trash);
  }
}

// `show NAME`: all the record has of one file, in local time, with the
// command of the host that checks its hash against the publisher's.
TEST_F(CommandsInProcess, ShowSaysWhatTheRecordHasOfOneFile) {
  place_held("a.sh", "2026-12-09T14:00:00Z", "", "a Linux program (script)", 0750, kClean);
  const std::string path = paths_.quarantine + "/a.sh";
  const struct {
    const char* system;
    std::string check;
  } cases[] = {
      {"Linux", "sha256sum '" + path + "'"},
      {"FreeBSD", "sha256sum '" + path + "'"},
      {"Darwin", "shasum -a 256 '" + path + "'"},
      {"Windows", "certutil -hashfile \"" + path + "\" SHA256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system);
    const Ran shown = run({"show", "a.sh"}, HostRules(c.system));
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.err, "");
    EXPECT_EQ(test::split_lines(shown.out),
              (std::vector<std::string>{
                  "a.sh", "  path    " + path, "  from    " + paths_.downloads + "/a.sh",
                  "  held    2026-12-09 14:00:00 (2 days ago)", "  size    4 bytes",
                  "  sha256  " + sha256_of("a.sh"),
                  "          Compare it with the checksum the publisher gives: " + c.check,
                  "  mode    0750 (before it was held)", "  why     it is a Linux program (script)",
                  "  scan    ClamAV found nothing it knows (ClamAV 1.4.6/27000)"}));
  }
  place_held("b.sh", std::nullopt);
  EXPECT_EQ(run({"show", "b.sh"}).out, "b.sh\n  path    " + paths_.quarantine +
                                           "/b.sh\n  (held before tovrel kept a record)\n");
}

// Wherever a person reads when a file was held (list, list --long, show, the
// files a name may mean), it is one form: the local time to the second, and
// how long ago. Scripts get RFC 3339 in UTC; a time the record does not
// hold as one is shown as it is, and given to scripts as null.
TEST_F(CommandsInProcess, WhenAFileWasHeldHasOneFormForPeopleAndOneForScripts) {
  ::setenv("TZ", "Asia/Tokyo", 1);
  const std::string when = "2026-12-09 23:00:00 (2 days ago)";
  place_held("a.sh", "2026-12-09T14:00:00Z");
  place_held("a (1).sh", "2026-12-09T14:00:00Z", paths_.downloads + "/a.sh");
  place_held("b.sh", "not a time, really!!");
  ASSERT_EQ(std::string("not a time, really!!").size(), std::string("2026-12-09T14:00:00Z").size());
  const auto lines = test::split_lines(run({"list"}).out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "not a time, really!!                b.sh      from ~/Downloads");
  EXPECT_EQ(lines[1], when + "    a (1).sh  from ~/Downloads/a.sh");
  EXPECT_EQ(lines[2], when + "    a.sh      from ~/Downloads");
  const std::string long_form = run({"list", "--long"}).out;
  EXPECT_NE(long_form.find("\n  held    " + when + "\n"), std::string::npos) << long_form;
  EXPECT_NE(long_form.find("\n  held    not a time, really!!\n"), std::string::npos) << long_form;
  EXPECT_NE(run({"show", "a (1).sh"}).out.find("\n  held    " + when + "\n"), std::string::npos);
  EXPECT_NE(run({"show", "a.sh"}).err.find(" held " + when + ", "), std::string::npos);
  const auto json = test::parse_json(run({"list", "--json"}).out);
  ASSERT_EQ(json.items.size(), 3u);
  EXPECT_EQ(json.items[0]["held"].kind, test::Json::Kind::null);
  EXPECT_EQ(json.items[1]["held"].text, "2026-12-09T14:00:00Z");
  EXPECT_EQ(json.items[2]["held"].text, "2026-12-09T14:00:00Z");
}

// What cannot be done says why in one line, and what to do instead, and
// nothing moves: a name that is not held (with a hint where it names a held
// file another way), a release with nowhere to go (its folder gone, a --to
// that is no folder), one the scanner flagged, one whose place is taken.
TEST_F(CommandsInProcess, WhatCannotBeDoneSaysWhyAndWhatToDoAndMovesNothing) {
  place_held("setup.sh", ago(1h));
  place_held("unknown.sh", std::nullopt);
  place_held("flagged.sh", ago(1h), "", "", std::nullopt, kFound);
  place_held("taken.sh", ago(1h));
  place_held("astray.sh", ago(1h), paths_.downloads + "/gone/astray.sh");
  place_held("my tool.sh", ago(1h), home_ + "/my tools/my tool.sh");
  test::write_file(paths_.downloads + "/taken.sh", "another");
  test::write_file(dir_ / "a-file", "a file");
  const std::string q = paths_.quarantine;
  const std::string d = paths_.downloads;
  const std::string list = ". 'tovrel list' shows the held files.";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"show", "nothing.sh"}, "'nothing.sh' is not a file held in " + q + list},
      {{"show", "Setup.SH"},
       "'Setup.SH' is not a file held in " + q + ". Did you mean 'setup.sh'?"},
      {{"show", ".tovrel-copy"}, "'.tovrel-copy' is not a file held in " + q + list},
      {{"release", "nothing.sh"},
       "'nothing.sh' is not a file held in " + q + "; nothing was moved" + list},
      {{"release", d + "/setup.sh"},
       "'" + d + "/setup.sh' is not a file held in " + q +
           "; nothing was moved. Did you mean 'setup.sh'?"},
      {{"release", ".."}, "'..' is not a file held in " + q + "; nothing was moved" + list},
      {{"release", q + "/nothing.sh"},
       "'" + q + "/nothing.sh' is not a file held in " + q + "; nothing was moved" + list},
      {{"delete", "nothing.sh"},
       "'nothing.sh' is not a file held in " + q + "; nothing was moved" + list},
      {{"delete", "../home/.tovrelquarantine/setup.sh"},
       "'../home/.tovrelquarantine/setup.sh' is not a file held in " + q +
           "; nothing was moved. Did you mean 'setup.sh'?"},
      {{"release", "unknown.sh"},
       "there is no record of where 'unknown.sh' came from; say where it goes with --to DIR"},
      {{"release", "flagged.sh"},
       "'flagged.sh' stays held: ClamAV found 'Eicar-Test-Signature' in it; 'tovrel release "
       "--force flagged.sh' lets it out all the same"},
      {{"release", "taken.sh"},
       d + "/taken.sh is taken; nothing was moved. Move that file away first, or --to DIR puts "
           "it elsewhere"},
      {{"release", "astray.sh"},
       "cannot put it in " + d +
           "/gone: that folder is no longer there; nothing was moved. 'mkdir -p "
           "~/Downloads/gone' makes it, or --to DIR puts it elsewhere"},
      {{"release", "my tool.sh"},
       "cannot put it in " + home_ +
           "/my tools: that folder is no longer there; nothing was moved. 'mkdir -p ~/'my "
           "tools'' makes it, or --to DIR puts it elsewhere"},
      {{"release", "setup.sh", "--to", dir_ / "none"},
       "cannot put it in " + (dir_ / "none") +
           ": there is no such folder; nothing was moved. 'mkdir -p " + (dir_ / "none") +
           "' makes it"},
      {{"release", "setup.sh", "--to", dir_ / "a-file"},
       "cannot put it in " + (dir_ / "a-file") +
           ": it is not a folder; nothing was moved. --to takes the folder to put it in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const Ran ran = run(c.args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "tovrel: " + c.err + "\n");
  }
  EXPECT_EQ(test::list_names(q), (std::vector<std::string>{"astray.sh", "flagged.sh", "my tool.sh",
                                                           "setup.sh", "taken.sh", "unknown.sh"}));
  EXPECT_EQ(test::read_file(paths_.downloads + "/taken.sh"), "another");
  EXPECT_FALSE(test::entry_exists(*paths_.trash));
  EXPECT_FALSE(test::entry_exists(dir_ / "none"));
  EXPECT_TRUE(test::list_names(*paths_.tickets()).empty());
  EXPECT_EQ(record().find("released"), std::string::npos) << record();
  // The hint's command does what it says.
  ASSERT_EQ(test::shell("HOME=" + test::shell_quoted(home_) + "; mkdir -p ~/'my tools'"), 0);
  EXPECT_EQ(run({"release", "my tool.sh"}).status, 0);
  EXPECT_EQ(test::read_file(home_ + "/my tools/my tool.sh"), "my tool.sh");
}

// Two downloads of one name: the second is held as 'tool (1).sh', and the
// record says both came as 'tool.sh'. That name is then no file's: show,
// release and delete refuse it, with a line for each file it may mean, and
// take the path of either in the quarantine folder, or the held name that
// only one came under.
TEST_F(CommandsInProcess, TwoHeldFilesOfOneNameAreToldApart) {
  const std::string d = paths_.downloads;
  const std::string q = paths_.quarantine;
  place_held("tool.sh", ago(10min), d + "/tool.sh");
  place_held("tool (1).sh", ago(1min + 30s), d + "/tool.sh");
  place_held("kept.sh", ago(2h), d + "/kept.sh");
  place_held("notes (1).sh", ago(3h), d + "/notes.sh");  // the first one released since
  const std::string which =
      "  ~/.tovrelquarantine/'tool (1).sh'  held 2026-12-11 14:38:30 (1 min ago), 11 bytes\n"
      "  ~/.tovrelquarantine/tool.sh        held 2026-12-11 14:30:00 (10 min ago), 7 bytes\n";
  const struct {
    std::vector<std::string> args;
    std::string then;
  } refused[] = {
      {{"show", "tool.sh"}, ""},
      {{"release", "tool.sh"}, "; nothing was moved"},
      {{"release", "tool.sh", "--to", dir_.path()}, "; nothing was moved"},
      {{"delete", "tool.sh"}, "; nothing was moved"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args[0]);
    const Ran ran = run(c.args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "tovrel: 'tool.sh' names 2 held files" + c.then +
                           ". Say which by its path:\n" + which);
  }
  EXPECT_EQ(test::list_names(q),
            (std::vector<std::string>{"kept.sh", "notes (1).sh", "tool (1).sh", "tool.sh"}));
  EXPECT_FALSE(test::entry_exists(*paths_.trash));

  // Named so that it is one file: what is shown is of that very file.
  const struct {
    std::string given;
    std::string held;
  } named[] = {
      {"tool (1).sh", "tool (1).sh"},
      {q + "/tool.sh", "tool.sh"},
      {q + "/tool (1).sh", "tool (1).sh"},
      {q + "/./tool.sh", "tool.sh"},
      {"kept.sh", "kept.sh"},
      {"notes.sh", "notes (1).sh"},
  };
  for (const auto& c : named) {
    SCOPED_TRACE(c.given);
    const Ran shown = run({"show", c.given});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.err, "");
    EXPECT_TRUE(shown.out.starts_with(c.held + "\n  path    " + q + "/" + c.held + "\n"))
        << shown.out;
    EXPECT_NE(shown.out.find("  sha256  " + sha256_of(c.held) + "\n"), std::string::npos)
        << shown.out;
  }

  // Released by its path, the first comes back under its own name; then the
  // name is the second's alone.
  const Ran first = run({"release", q + "/tool.sh"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Released 'tool.sh' to " + d + "/tool.sh.\n");
  EXPECT_EQ(test::read_file(d + "/tool.sh"), "tool.sh");
  const Ran second = run({"release", "tool.sh", "--to", dir_.path()});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "Released 'tool (1).sh' to " + (dir_ / "tool.sh") + ".\n");
  EXPECT_EQ(test::read_file(dir_ / "tool.sh"), "tool (1).sh");
  const Ran deleted = run({"delete", "notes.sh"});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(test::list_names(q), std::vector<std::string>{"kept.sh"});
}

// A release puts the file back where it came from, or into --to DIR, with
// the permission bits the record kept; it leaves the ticket that lets this
// very file through a running guard, and the record says where it went.
TEST_F(CommandsInProcess, ReleasePutsTheFileBackWithItsTicket) {
  test::make_dirs(dir_ / "elsewhere");
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::optional<Opinion> opinion;
    std::string to;  // the folder it goes to
  } cases[] = {
      {"setup.sh", {}, std::nullopt, paths_.downloads},
      {"tool.run", {"--to", dir_ / "elsewhere"}, std::nullopt, dir_ / "elsewhere"},
      {"flagged.sh", {"--force"}, kFound, paths_.downloads},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place_held(c.name, ago(1h), "", "", 0755, c.opinion);
    std::vector<std::string> args{"release", c.name};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const std::string destination = c.to + "/" + c.name;
    const std::string note = note_of(RecordEntry::Kind::released, c.name, destination);
    const Ran released = run(args);
    EXPECT_EQ(released.status, 0) << released.err;
    EXPECT_EQ(released.err, "");
    EXPECT_EQ(released.out, "Released '" + std::string(c.name) + "' to " + destination + ".\n");
    EXPECT_FALSE(test::entry_exists(paths_.quarantine + "/" + c.name));
    EXPECT_EQ(test::read_file(destination), c.name);
    struct stat info {};
    ASSERT_EQ(::stat(destination.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_NE(record().find(note), std::string::npos) << record();
  }
  const auto keys = test::list_names(*paths_.tickets());
  ASSERT_EQ(keys.size(), 3u);
  const auto ticket = parse_ticket(test::read_file(*paths_.tickets() + "/" + keys[0]));
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->size, ticket->name.size());
  EXPECT_EQ(ticket->sha256, sha256_of(ticket->name));
  EXPECT_EQ(ticket->expires, seconds_of(clock_.at) + 60);
  EXPECT_NE(ticket->id, 0u);  // moved, not copied: known by its id too
}

// Without a state folder there is no ticket to leave: a running guard would
// hold the file again at once, so it stays held.
TEST_F(CommandsInProcess, WithoutAStateFolderNothingIsReleased) {
  place_held("setup.sh", std::nullopt);
  paths_.state.reset();
  const Ran ran = run({"release", "setup.sh", "--to", paths_.downloads});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err,
            "tovrel: there is no state folder to leave the release ticket in (no home folder is "
            "known); nothing was moved. Set HOME to your home folder, and release it again\n");
  EXPECT_EQ(test::read_file(paths_.quarantine + "/setup.sh"), "setup.sh");
}

// delete moves a held file to the Trash, as the user knows it ('~' for the
// home), and the record says so; without a trash, nothing moves.
TEST_F(CommandsInProcess, DeleteMovesAHeldFileToTheTrash) {
  place_held("my setup.sh", ago(1h));
  const std::string note =
      note_of(RecordEntry::Kind::trashed, "my setup.sh", *paths_.trash + "/files/my setup.sh");
  const Ran deleted = run({"delete", "my setup.sh"});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out,
            "Moved 'my setup.sh' to the Trash: ~/.local/share/Trash/files/my setup.sh.\n");
  EXPECT_EQ(test::read_file(*paths_.trash + "/files/my setup.sh"), "my setup.sh");
  EXPECT_NE(record().find(note), std::string::npos) << record();
  EXPECT_EQ(run({"show", "my setup.sh"}).status, 1);

  place_held("a.sh", ago(1h));
  paths_.trash.reset();
  const Ran refused = run({"delete", "a.sh"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "tovrel: cannot move 'a.sh' to the Trash: No such file or directory (no home folder is "
            "known); nothing was moved\n");
  EXPECT_EQ(test::read_file(paths_.quarantine + "/a.sh"), "a.sh");
}

// The text of a .trashinfo's Path=, its %XX escapes undone.
std::string url_unescaped(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '%' && at + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(at + 1, 2), nullptr, 16)));
      at += 2;
    } else {
      out.push_back(text[at]);
    }
  }
  return out;
}

// A held name may be as long as the file system allows (255 bytes), but
// its info file adds ".trashinfo": such a name goes into the Trash
// shortened, its info file beside it under that name, with the whole path
// in its Path=, from where the file manager puts it back.
TEST_F(CommandsInProcess, ANameTooLongForTheTrashIsShortenedThere) {
  std::string umlauts;  // cut after 242 bytes, they would lose half a character
  for (int i = 0; i < 121; ++i) umlauts += "\u00fc";  // two bytes each
  const std::string a242(242, 'a');
  const struct {
    std::string held;
    std::string in_trash;
  } cases[] = {
      {"b" + umlauts + "setup.sh", "b" + umlauts.substr(0, 240) + ".sh"},    // 251 bytes
      {a242 + "aaa.sh", a242 + ".sh"},                                       // 248 bytes
      {a242 + "aaa.sh", std::string(238, 'a') + " (2).sh"},                  // and its namesake
      {"notes." + std::string(249, 'y'), "notes." + std::string(239, 'y')},  // mostly extension
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in_trash);
    ASSERT_LE(c.held.size(), 255u);
    place_held(c.held, ago(1h));
    const Ran deleted = run({"delete", c.held});
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(deleted.out, "Moved '" + c.held + "' to the Trash: ~/.local/share/Trash/files/" +
                               c.in_trash + ".\n");
    EXPECT_LE(c.in_trash.size() + std::string(".trashinfo").size(), 255u);
    const auto info =
        test::split_lines(test::read_file(*paths_.trash + "/info/" + c.in_trash + ".trashinfo"));
    ASSERT_EQ(info.size(), 3u);
    ASSERT_TRUE(info[1].starts_with("Path=")) << info[1];
    const std::string path = url_unescaped(info[1].substr(5));
    EXPECT_EQ(path, paths_.quarantine + "/" + c.held);
    // Put back as a file manager does, by its info file.
    ASSERT_EQ(::rename((*paths_.trash + "/files/" + c.in_trash).c_str(), path.c_str()), 0);
    EXPECT_EQ(test::read_file(path), c.held);
  }
}

// A link in the Trash's own folders is never followed (the file would land
// wherever it leads), and the refusal says it is a link.
TEST_F(CommandsInProcess, ALinkInTheTrashsWayIsRefusedAsALink) {
  test::make_dirs(dir_ / "elsewhere");
  for (const char* part : {"files", "info"}) {
    SCOPED_TRACE(part);
    std::filesystem::remove_all(*paths_.trash);
    test::make_dirs(*paths_.trash);
    ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), (*paths_.trash + "/" + part).c_str()), 0);
    place_held("a.sh", ago(1h));
    const Ran refused = run({"delete", "a.sh"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "tovrel: cannot move 'a.sh' to the Trash: " + *paths_.trash + "/" +
                               part +
                               " is a link, and tovrel follows no link into the Trash; nothing "
                               "was moved\n");
    EXPECT_EQ(test::read_file(paths_.quarantine + "/a.sh"), "a.sh");
    EXPECT_TRUE(test::list_names(dir_ / "elsewhere").empty());
  }
}

// purge moves to the Trash only what was held longer than it is told, and
// names what it left for want of a time.
TEST_F(CommandsInProcess, PurgeMovesOnlyWhatWasHeldLonger) {
  const std::string trash = "~/.local/share/Trash/files/";
  const struct {
    const char* days;
    std::vector<std::pair<std::string, std::optional<std::chrono::seconds>>> held;
    std::vector<std::string> left;
    std::string out;
  } cases[] = {
      {"7",
       {{"old.sh", 24h * 8}, {"new.sh", 24h * 6}, {"unknown.sh", std::nullopt}},
       {"new.sh", "unknown.sh"},
       "Moved 'old.sh' to the Trash: " + trash +
           "old.sh.\n"
           "1 file held longer than 7 days moved to the Trash; 1 file held for less kept.\n"
           "Left alone, with no record of when it was held: 'unknown.sh' ('tovrel delete NAME' "
           "moves one).\n"},
      {"1",
       {{"a.sh", 24h * 2}, {"b.sh", 24h * 3}, {"u1.sh", std::nullopt}, {"u2.sh", std::nullopt}},
       {"u1.sh", "u2.sh"},
       "Moved 'a.sh' to the Trash: " + trash + "a.sh.\nMoved 'b.sh' to the Trash: " + trash +
           "b.sh.\n"
           "2 files held longer than 1 day moved to the Trash; 0 files held for less kept.\n"
           "Left alone, with no record of when they were held: 'u1.sh', 'u2.sh' ('tovrel delete "
           "NAME' moves one).\n"},
      {"30",
       {{"recent.sh", 24h}},
       {"recent.sh"},
       "0 files held longer than 30 days moved to the Trash; 1 file held for less kept.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    std::filesystem::remove_all(paths_.quarantine);
    std::filesystem::remove_all(*paths_.state);
    for (const auto& [name, age] : c.held) {
      place_held(name, age ? std::optional(ago(*age)) : std::nullopt);
    }
    const Ran purged = run({"purge", std::string("--older-than=") + c.days});
    EXPECT_EQ(purged.status, 0) << purged.err;
    EXPECT_EQ(purged.err, "");
    EXPECT_EQ(purged.out, c.out);
    EXPECT_EQ(test::list_names(paths_.quarantine), c.left);
  }
}

// A file the running guard held a moment ago, with no line yet: `release`
// waits a while for its line, and goes on with it (its mode back); without
// it, nothing moves unless --force says to (and --to, where).
TEST_F(CommandsInProcess, ReleaseWaitsAWhileForTheLineOfAFileBeingRecorded) {
  RunningGuard guard(paths_, dir_ / "guard.log");
  ASSERT_TRUE(guard.held()) << test::read_file(dir_ / "guard.log");
  test::make_dirs(dir_ / "to");
  place_held("x.run", std::nullopt);
  record_wait_ = 300ms;
  const Ran refused = run({"release", "x.run", "--to", dir_ / "to"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "tovrel: 'x.run' is still being recorded: its permission bits, where it came from and "
            "what a malware scanner said of it are not in the record yet; try again in a moment, "
            "or 'tovrel release --force x.run' lets it out without them; nothing was moved\n");
  EXPECT_TRUE(test::entry_exists(paths_.quarantine + "/x.run"));
  const Ran forced = run({"release", "--force", "x.run"});
  EXPECT_EQ(forced.status, 1);
  EXPECT_EQ(forced.err,
            "tovrel: there is no record of where 'x.run' came from; say where it goes with --to "
            "DIR\n");
  const Ran forced_to = run({"release", "--force", "x.run", "--to", dir_ / "to"});
  EXPECT_EQ(forced_to.status, 0) << forced_to.err;
  EXPECT_TRUE(test::entry_exists(dir_ / "to/x.run"));

  // Its line comes while the release waits: the mode in it goes back.
  place_held("y.run", std::nullopt);
  record_wait_ = 30s;
  auto released = std::async(std::launch::async, [&] { return run({"release", "y.run"}); });
  test::wait_until([&] { return released.wait_for(0s) == std::future_status::ready; }, 300ms);
  RecordEntry line;
  line.time = ago(1s);
  line.name = "y.run";
  line.path = paths_.downloads + "/y.run";
  line.size = 5;
  line.sha256 = sha256_of("y.run");
  line.mode = 0750;
  line.file = test::file_in(paths_.quarantine, "y.run");
  std::ofstream(*paths_.record(), std::ios::app) << record_line(line) << "\n";
  const Ran ran = released.get();
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "Released 'y.run' to " + paths_.downloads + "/y.run.\n");
  struct stat info {};
  ASSERT_EQ(::stat((paths_.downloads + "/y.run").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
}

// A line from before lines said which file they are of is the held file's
// while it can be (its size, and the file there by the time of the line);
// one that cannot be tied to the file is said to be of another, and nothing
// of it is shown or acted on.
TEST_F(CommandsInProcess, AnOlderLineIsUsedOnlyWhereItFitsTheFile) {
  test::make_dirs(paths_.quarantine);
  test::make_dirs(*paths_.state);
  const auto now = std::chrono::system_clock::now();
  const auto old_line = [&](const std::string& name, std::chrono::system_clock::time_point at,
                            std::uint64_t size) {
    test::write_file(paths_.quarantine + "/" + name, name);
    RecordEntry entry;
    entry.time = utc_text(at);
    entry.name = name;
    entry.path = paths_.downloads + "/" + name;
    entry.size = size;
    entry.sha256 = sha256_of(name);
    entry.origin = "https://example.org/" + name;
    std::ofstream(*paths_.record(), std::ios::app) << record_line(entry) << "\n";
  };
  old_line("fits.sh", now + 2s, 7);
  old_line("older.sh", now - 24h * 40, 8);
  old_line("bigger.sh", now + 2s, 99);
  const Ran shown = run({"show", "fits.sh"});
  EXPECT_NE(shown.out.find("  origin  https://example.org/fits.sh\n"), std::string::npos)
      << shown.out;
  for (const std::string name : {"older.sh", "bigger.sh"}) {
    SCOPED_TRACE(name);
    const Ran other = run({"show", name});
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.out, name + "\n  path    " + paths_.quarantine + "/" + name +
                             "\n  (the record's line of this name is of another file, and is not "
                             "shown)\n");
    const Ran release = run({"release", name});
    EXPECT_EQ(release.err, "tovrel: there is no record of where '" + name +
                               "' came from (the record's line of this name is of another file); "
                               "say where it goes with --to DIR\n");
  }
  const Ran purged = run({"purge", "--older-than=30"});
  EXPECT_EQ(purged.status, 0) << purged.err;
  EXPECT_EQ(test::list_names(paths_.quarantine),
            (std::vector<std::string>{"bigger.sh", "fits.sh", "older.sh"}));
  EXPECT_NE(purged.out.find("Left alone, with no record of when they were held: 'bigger.sh', "
                            "'older.sh'"),
            std::string::npos)
      << purged.out;
  const Ran listed = run({"list"});
  EXPECT_NE(listed.out.find("\nolder.sh  (the record's line of this name is of another file, "
                            "and is not shown)\n"),
            std::string::npos)
      << listed.out;
}

// status, with no guard running: that none runs, and what is held; without
// a state folder, that it cannot be told.
TEST_F(CommandsInProcess, StatusSaysWhetherAGuardRuns) {
  place_held("a.sh", ago(1h));
  place_held("b.sh", std::nullopt);
  const Ran idle = run({"status"});
  EXPECT_EQ(idle.status, 3);
  EXPECT_EQ(idle.out, "Tovrel is not running.\nIt holds 2 files in " + paths_.quarantine + ".\n");
  EXPECT_EQ(idle.err, "");
  paths_.state.reset();
  const Ran unknown = run({"status"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err,
            "tovrel: there is no state folder (no home folder is known), so whether Tovrel runs "
            "cannot be told\n");
}

}  // namespace
}  // namespace tovrel
