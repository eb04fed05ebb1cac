// The record's line of a hold is of the very file it names, through the real
// binary: a file held a moment ago is not taken for an older one of its name
// while its line is still to come (its download under way, the malware
// scanner slow), `release` waits for that line, a stop says which lines it
// cut short, and a system without libcrypto still holds and records.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "clamd.hpp"
#include "core/clock.hpp"
#include "core/record.hpp"
#include "desktop.hpp"
#include "held_lines.hpp"
#include "platform/fd.hpp"
#include "platform/sha256.hpp"
#include "program_fixture.hpp"
#include "support.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;

std::string sha256_of(const std::string& text) {
  platform::Sha256 hash;
  hash.add(text);
  auto digest = hash.hex();
  return digest ? *digest : "not made: " + digest.detail();
}

class HeldRecord : public test::Tovrel {
 protected:
  void TearDown() override {
    if (scanner_ > 0) {
      ::kill(scanner_, SIGKILL);
      ::waitpid(scanner_, nullptr, 0);
    }
  }
  test::Ran tovrel(const std::vector<std::string>& args) const {
    return test::run_tovrel(args, {{"HOME", home_}, {"PATH", dir_ / "bin"}});
  }
  std::string record() const { return test::read_file(record_); }
  // What the record keeps of an older file of the name `name`, held `age`
  // ago with other contents, and since removed from the quarantine folder
  // by hand: a line from before lines said which file they are of, and one
  // that says it.
  void older_lines_of(const std::string& name, std::chrono::seconds age) {
    test::make_dirs(held_);
    test::make_dirs(home_ + "/.local/state/tovrel");
    const std::string contents = "an older file of that name, long gone\n";
    test::write_file(held_ + "/" + name, contents);
    RecordEntry entry;
    entry.time = utc_text(std::chrono::system_clock::now() - age);
    entry.name = name;
    entry.path = "/home/someone/Downloads/" + name;
    entry.size = contents.size();
    entry.sha256 = sha256_of(contents);
    entry.origin = "https://old.example.org/" + name;
    std::ofstream(record_, std::ios::app) << record_line(entry) << "\n";
    entry.file = test::file_in(held_, name);
    ASSERT_TRUE(entry.file);
    std::ofstream(record_, std::ios::app) << record_line(entry) << "\n";
    ASSERT_EQ(::unlink((held_ + "/" + name).c_str()), 0);
  }
  // The guard, with a clamd stand-in that answers once `gate_` exists.
  void start_with_slow_scanner() {
    const std::string socket = dir_ / "clamd.sock";
    test::write_file(dir_ / "clamd.conf", "LocalSocket " + socket + "\n");
    scanner_ = test::spawn(
        {"/usr/bin/python3", TOVREL_SOURCE_DIR "/tests/slow_clamd.py", socket, gate_, asked_},
        {{"PATH", "/usr/bin:/bin"}}, dir_ / "clamd.log");
    ASSERT_TRUE(test::wait_until([&] { return test::takes_calls(socket); }, 30s))
        << test::read_file(dir_ / "clamd.log");
    program_ = std::make_unique<test::Program>(
        std::map<std::string, std::string>{{"HOME", home_},
                                           {"PATH", dir_ / "bin"},
                                           {"TOOL_LOG", log_},
                                           {"TOVREL_CLAMD_CONF", dir_ / "clamd.conf"}});
    ASSERT_TRUE(program_->wait_for_line("Tovrel starting watch on: " + downloads_));
    ASSERT_TRUE(program_->wait_until_watching(downloads_));
  }
  // Whether the clamd stand-in has been handed `count` files.
  bool scanner_asked(std::size_t count) const {
    return test::split_lines(test::entry_exists(asked_) ? test::read_file(asked_) : "").size() >=
           count;
  }
  // A file of `contents` with the permission bits `mode`, renamed into
  // Downloads as `name`, as a browser finishes a download.
  void arrive(const std::string& name, const std::string& contents, mode_t mode) {
    test::write_file(dir_ / name, contents);
    ASSERT_EQ(::chmod((dir_ / name).c_str(), mode), 0);
    ASSERT_EQ(::rename((dir_ / name).c_str(), (downloads_ + "/" + name).c_str()), 0);
    ASSERT_TRUE(test::wait_until([&] { return test::entry_exists(held_ + "/" + name); }));
  }
  // What `show`, `list` and `purge --older-than 30` say of `name`, held a
  // moment ago and not recorded yet, with an older file's lines of its name
  // in the record: nothing of the older file, and it stays.
  void expect_being_recorded(const std::string& name) {
    const auto shown = tovrel({"show", name});
    EXPECT_EQ(shown.status, 0) << shown.err;
    const auto lines = test::split_lines(shown.out);
    EXPECT_EQ(lines.size(), 4u) << shown.out;
    if (lines.size() == 4) {
      EXPECT_EQ(lines[1], "  path    " + held_ + "/" + name);
      EXPECT_TRUE(lines[2].starts_with("  held    ")) << lines[2];
      EXPECT_TRUE(lines[2].ends_with(" (just now)")) << lines[2];
      EXPECT_EQ(lines[3], "  (being recorded: what the record says of it comes once it is whole)");
    }
    EXPECT_EQ(shown.out.find("old.example.org"), std::string::npos) << shown.out;
    const auto listed = tovrel({"list"});
    EXPECT_NE(listed.out.find(" " + name + "  (being recorded)\n"), std::string::npos)
        << listed.out;
    const auto purged = tovrel({"purge", "--older-than", "30"});
    EXPECT_EQ(purged.status, 0) << purged.err;
    EXPECT_EQ(purged.out,
              "0 files held longer than 30 days moved to the Trash; 1 file held for less kept.\n");
    EXPECT_TRUE(test::entry_exists(held_ + "/" + name));
  }

  std::string record_ = home_ + "/.local/state/tovrel/holds";
  std::string gate_ = dir_ / "answer";
  std::string asked_ = dir_ / "asked";
  pid_t scanner_ = -1;
};

// An older setup.sh, held 40 days ago and removed by hand since, left its
// lines; a new setup.sh is held while its download is still written. Until
// its own line comes, `show` says it is being recorded (not the older
// file's hash and origin), and `purge --older-than 30` leaves it; then its
// own line is shown.
TEST_F(HeldRecord, AFileStillWrittenIsNotTakenForAnOlderOneOfItsName) {
  // (Where no system call says who writes a file, one unchanged for a
  // second is taken as whole, and recorded then.)
  if (test::kPollMonitor) GTEST_SKIP() << "no writer is seen where the system cannot tell";
  older_lines_of("setup.sh", 24h * 40);
  start_and_wait_until_watching();
  platform::UniqueFd writer(
      ::open((downloads_ + "/setup.sh").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(writer);
  ASSERT_EQ(::write(writer.get(), "part", 4), 4);
  ASSERT_TRUE(test::wait_until([&] { return test::entry_exists(held_ + "/setup.sh"); }));
  expect_being_recorded("setup.sh");

  ASSERT_EQ(::write(writer.get(), " two", 4), 4);
  writer.reset();
  ASSERT_TRUE(test::wait_until(
      [&] { return record().find(sha256_of("part two")) != std::string::npos; }, 30s));
  const auto shown = tovrel({"show", "setup.sh"});
  EXPECT_NE(shown.out.find("  sha256  " + sha256_of("part two") + "\n"), std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("  size    8 bytes\n"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("old.example.org"), std::string::npos) << shown.out;
  EXPECT_EQ(interrupt(), 0);
}

// The same while the malware scanner is slow to answer, for a program that
// came by a rename with its execute bits: `release` right after the hold
// waits for the file's line, so that its mode comes back with it.
TEST_F(HeldRecord, ReleaseRightAfterAHoldWaitsForItsLineAndKeepsTheMode) {
  older_lines_of("x.run", 24h * 40);
  start_with_slow_scanner();
  arrive("x.run", "#!/bin/sh\necho x\n", 0755);
  ASSERT_TRUE(test::wait_until([&] { return scanner_asked(1); }, 30s));
  expect_being_recorded("x.run");

  test::make_dirs(dir_ / "to");
  auto released = std::async(std::launch::async, [&] {
    return tovrel({"release", "x.run", "--to", dir_ / "to"});
  });
  // The scanner answers once the release has waited a while (or, were it
  // not to wait, has ended).
  test::wait_until([&] { return released.wait_for(0s) == std::future_status::ready; }, 1s);
  test::write_file(gate_, "");
  const auto ran = released.get();
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "to/x.run").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_NE(record().find("\tx.run\t" + downloads_ + "/x.run\t17\t"), std::string::npos)
      << record();
  EXPECT_EQ(interrupt(), 0);
}

// As it was found: a program of mode 0755 renamed into Downloads, held, and
// released at once, with no scanner to wait for, comes back as 0755.
TEST_F(HeldRecord, ReleaseAtOnceAfterAHoldKeepsTheMode) {
  start_and_wait_until_watching();
  test::make_dirs(dir_ / "to");
  for (const std::string name : {"a.run", "b.run", "c.run"}) {
    SCOPED_TRACE(name);
    arrive(name, "#!/bin/sh\necho " + name + "\n", 0755);
    ASSERT_TRUE(test::settle_unleased(held_ + "/" + name));
    const auto ran = tovrel({"release", name, "--to", dir_ / "to"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / "to/" + name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
  }
  EXPECT_EQ(interrupt(), 0);
}

// Downloads named like the copy lane's own work (hidden, ".tovrel-") are
// held files like any other: listed, shown and released. The lane writes
// its unfinished copies where no download has a name.
TEST_F(HeldRecord, NamesLikeTheCopyLanesOwnAreHeldFilesLikeAnyOther) {
  start_and_wait_until_watching();
  test::make_dirs(dir_ / "to");
  const std::string names[] = {".tovrel-update.sh", ".tovrel-copying-4242-17",
                               ".tovrel-unfinished"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    arrive(name, "#!/bin/sh\necho update\n", 0755);
    ASSERT_TRUE(test::wait_until([&] {
      return record().find("held\t") != std::string::npos &&
             record().find("\t" + name + "\t" + downloads_ + "/" + name + "\t") !=
                 std::string::npos;
    })) << record();
  }
  const auto listed = tovrel({"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("3 files held in "), std::string::npos) << listed.out;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_NE(listed.out.find(" " + name + " "), std::string::npos) << listed.out;
    const auto shown = tovrel({"show", name});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(shown.out.starts_with(name + "\n  path    " + held_ + "/" + name + "\n  from    " +
                                      downloads_ + "/" + name + "\n"))
        << shown.out;
    const auto released = tovrel({"release", name, "--to", dir_ / "to"});
    EXPECT_EQ(released.status, 0) << released.err;
    EXPECT_EQ(test::read_file(dir_ / "to/" + name), "#!/bin/sh\necho update\n");
    EXPECT_FALSE(test::entry_exists(held_ + "/" + name));
  }
  EXPECT_EQ(interrupt(), 0);
}

// The guard holds files and links alone: a FIFO put into the quarantine by
// hand while it runs is never recorded, and not said to be on its way.
TEST_F(HeldRecord, WhatTheGuardNeverHoldsIsNotSaidToBeBeingRecorded) {
  start_and_wait_until_watching();
  test::make_dirs(held_);
  ASSERT_EQ(::mkfifo((held_ + "/pipe.sh").c_str(), 0600), 0);
  const auto shown = tovrel({"show", "pipe.sh"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out,
            "pipe.sh\n  path    " + held_ + "/pipe.sh\n  (held before tovrel kept a record)\n");
  EXPECT_EQ(interrupt(), 0);
}

// A stop while a held file is still being downloaded records it as cut
// short: its size so far, no hash, and why; `list` and `show` say so.
TEST_F(HeldRecord, AStopDuringAHeldDownloadRecordsItCutShort) {
  // (Where no system call says who writes a file, one unchanged for a
  // second is taken as whole: the polling build hashes it then.)
  if (test::kPollMonitor) GTEST_SKIP() << "no writer is seen where the system cannot tell";
  start_and_wait_until_watching();
  platform::UniqueFd writer(
      ::open((downloads_ + "/slow.sh").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(writer);
  ASSERT_EQ(::write(writer.get(), "part", 4), 4);
  ASSERT_TRUE(test::wait_until([&] { return test::entry_exists(held_ + "/slow.sh"); }));
  EXPECT_EQ(interrupt(), 0);
  EXPECT_NE(record().find("\tslow.sh\t" + downloads_ + "/slow.sh\t4\t-\t"), std::string::npos)
      << record();
  EXPECT_TRUE(record().ends_with("\tunfinished\n")) << record();
  const auto listed = tovrel({"list"});
  EXPECT_NE(listed.out.find(" slow.sh  from ~/Downloads: cut short: still being written when "
                            "Tovrel stopped\n"),
            std::string::npos)
      << listed.out;
  const auto shown = test::split_lines(tovrel({"show", "slow.sh"}).out);
  ASSERT_GE(shown.size(), 6u);
  EXPECT_EQ(shown[4], "  size    4 bytes so far");
  EXPECT_EQ(shown[5], "  record  cut short: still being written when Tovrel stopped");
  for (const auto& line : shown) EXPECT_FALSE(line.starts_with("  sha256")) << line;
  const auto json = test::parse_json(tovrel({"list", "--json"}).out);
  ASSERT_EQ(json.items.size(), 1u);
  EXPECT_EQ(json.items[0]["cut_short"].text, "unfinished");
  EXPECT_EQ(json.items[0]["sha256"].kind, test::Json::Kind::null);
}

// A mount namespace of its own, where libcrypto is hidden: root alone.
class HeldRecordAsRoot : public HeldRecord {};

// Where the system's libcrypto cannot be loaded (here: /dev/null mounted on
// it, in a mount namespace of the guard's own), files are held as ever and
// recorded with "-" for their hash, said in one line, and nothing crashes.
TEST_F(HeldRecordAsRoot, WithoutLibcryptoFilesAreHeldAndRecordedWithoutAHash) {
  if (test::kPollMonitor) GTEST_SKIP() << "every build hashes through the same library";
  void* crypto = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
  if (crypto == nullptr) crypto = ::dlopen("libcrypto.so.3", RTLD_NOW);
  ASSERT_NE(crypto, nullptr) << ::dlerror();
  link_map* loaded = nullptr;
  ASSERT_EQ(::dlinfo(crypto, RTLD_DI_LINKMAP, &loaded), 0);
  const std::vector<std::string> without_libcrypto = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                                      "/bin/mount --bind /dev/null " +
                                                          test::shell_quoted(loaded->l_name) +
                                                          " && exec \"$0\" \"$@\""};
  start_and_wait_until_watching(without_libcrypto);
  for (const std::string name : {"a.sh", "b.sh"}) {
    test::write_file(downloads_ + "/" + name, name);
    ASSERT_TRUE(test::wait_until([&] {
      return record().find("\t" + name + "\t") != record().npos;
    })) << name;
  }
  EXPECT_EQ(interrupt(), 0);
  const auto lines = program_->lines();
  const auto said = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with(
               "Tovrel cannot make the SHA-256 of held files (libcrypto cannot be "
               "loaded: ") &&
           line.ends_with("); the record keeps \"-\" in its place");
  });
  EXPECT_EQ(said, 1) << test::read_file(record_);
  for (const std::string name : {"a.sh", "b.sh"}) {
    EXPECT_NE(record().find("\t" + name + "\t" + downloads_ + "/" + name + "\t4\t-\t"),
              std::string::npos)
        << record();
    EXPECT_TRUE(test::entry_exists(held_ + "/" + name));
  }
  EXPECT_EQ(program_->errors(), "");
  // A release names a file by its hash: without one, nothing moves.
  const auto released = test::run_tovrel(
      {"release", "a.sh"}, {{"HOME", home_}, {"PATH", dir_ / "bin"}}, 60s, without_libcrypto);
  EXPECT_EQ(released.status, 1);
  EXPECT_TRUE(released.err.starts_with(
      "tovrel: the SHA-256 of 'a.sh' could not be made (libcrypto cannot be loaded: "))
      << released.err;
  EXPECT_TRUE(
      released.err.ends_with("), and a running Tovrel would hold it again; nothing was moved\n"))
      << released.err;
  EXPECT_TRUE(test::entry_exists(held_ + "/a.sh"));
}

}  // namespace
}  // namespace tovrel
