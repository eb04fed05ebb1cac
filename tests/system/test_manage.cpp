// Living with the guard past the first held file, through the real binary:
// its options, the desktop's own download folder, the record of each hold,
// `tovrel list` and `tovrel release`.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/clock.hpp"
#include "core/record.hpp"
#include "core/second_opinion.hpp"
#include "desktop.hpp"
#include "held_lines.hpp"
#include "platform/fd.hpp"
#include "platform/sha256.hpp"
#include "program_fixture.hpp"
#include "support.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using test::Tovrel;

std::string sha256_of(const std::string& text) {
  platform::Sha256 hash;
  hash.add(text);
  auto digest = hash.hex();
  return digest ? *digest : "not made: " + digest.detail();
}

class Manage : public Tovrel {
 protected:
  std::map<std::string, std::string> environment() const {
    return {{"HOME", home_}, {"PATH", dir_ / "bin"}};
  }
  test::Ran tovrel(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& more = {}) const {
    auto all = environment();
    for (const auto& [key, value] : more) all[key] = value;
    return test::run_tovrel(args, all);
  }
  static std::string ago(std::chrono::seconds age) {
    return utc_text(std::chrono::system_clock::now() - age);
  }
  // A held file put in place by hand as a guard holds it (its contents its
  // name, without its execute bits), and its record line of the hold at
  // `held_at`; none when that is nullopt.
  void place_held(const std::string& name, const std::string& from,
                  std::optional<std::string> held_at, const std::string& reason = "",
                  std::optional<std::uint32_t> mode = std::nullopt) {
    test::make_dirs(held_);
    test::write_file(held_ + "/" + name, name);
    ASSERT_EQ(::chmod((held_ + "/" + name).c_str(), 0644), 0);
    ASSERT_TRUE(test::settle_unleased(held_ + "/" + name));
    if (!held_at) return;
    RecordEntry entry;
    entry.time = *held_at;
    entry.name = name;
    entry.path = from;
    entry.size = name.size();
    entry.sha256 = sha256_of(name);
    entry.reason = reason;
    entry.mode = mode;
    entry.file = test::file_in(held_, name);
    test::make_dirs(home_ + "/.local/state/tovrel");
    std::ofstream(record_, std::ios::app) << record_line(entry) << "\n";
  }
  // Holds `name` with `content` through the running guard, its record
  // written too.
  void hold(const std::string& name, const std::string& content) {
    test::write_file(downloads_ + "/" + name, content);
    ASSERT_TRUE(test::wait_until([&] { return test::entry_exists(held_ + "/" + name); })) << name;
    ASSERT_TRUE(
        test::wait_until([&] { return record().find("\t" + name + "\t") != std::string::npos; }));
  }
  std::string record() const { return test::read_file(record_); }
  // A web server on this machine for the folder `site` of the test's own,
  // until the test ends: its address, or empty when it did not start.
  std::string serve_site() {
    const std::string port_file = dir_ / "port";
    server_ = test::spawn({"python3", "-c",
                           "import http.server, functools, sys\n"
                           "handler = functools.partial(http.server.SimpleHTTPRequestHandler, "
                           "directory=sys.argv[1])\n"
                           "server = http.server.HTTPServer(('127.0.0.1', 0), handler)\n"
                           "open(sys.argv[2] + '.tmp', 'w').write(str(server.server_port))\n"
                           "import os; os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n"
                           "server.serve_forever()\n",
                           dir_ / "site", port_file},
                          {{"PATH", "/usr/bin:/bin"}}, dir_ / "server.log");
    if (!test::wait_until([&] { return test::entry_exists(port_file); })) return {};
    return "http://127.0.0.1:" + test::read_file(port_file);
  }
  // wget's exit status for `url` saved as `to`, marked with where it came from.
  int fetch(const std::string& url, const std::string& to) const {
    return test::run_capture({"wget", "--xattr", "-q", "-O", to, url}, {{"PATH", "/usr/bin:/bin"}})
        .first;
  }
  void TearDown() override {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
  }
  pid_t server_ = -1;

  std::string record_ = home_ + "/.local/state/tovrel/holds";
};

TEST_F(Manage, OptionsSayHowItIsUsed) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* out_starts;
    const char* usage;  // the usage line said with an error; empty: none
  } cases[] = {
      {{"--help"}, 0, "Usage: tovrel [COMMAND [NAME] [OPTIONS]]\n", nullptr},
      {{"help"}, 0, "Usage: tovrel [COMMAND [NAME] [OPTIONS]]\n", nullptr},
      {{"-h"}, 0, "Usage: tovrel [COMMAND [NAME] [OPTIONS]]\n", nullptr},
      {{"release", "--help"}, 0, "Usage: tovrel release NAME [--to DIR] [--force]\n", nullptr},
      {{"help", "purge"}, 0, "Usage: tovrel purge --older-than DAYS\n", nullptr},
      {{"--version"}, 0, "tovrel 0.1.0\n", nullptr},
      {{"-V"}, 0, "tovrel 0.1.0\n", nullptr},
      {{"--bogus"}, 2, "", ""},
      {{"-x"}, 2, "", ""},
      {{"list", "--yaml"}, 2, "", "Usage: tovrel list [--long | --json]"},
      {{"release"}, 2, "", "Usage: tovrel release NAME [--to DIR] [--force]"},
      {{"release", "a.sh", "--from", "x"},
       2,
       "",
       "Usage: tovrel release NAME [--to DIR] [--force]"},
      {{"purge", "--older-than", "soon"}, 2, "", "Usage: tovrel purge --older-than DAYS"},
      {{"--help", "more"}, 2, "", "Usage: tovrel help [COMMAND]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const auto ran = tovrel(c.args);
    EXPECT_EQ(ran.status, c.status);
    EXPECT_TRUE(ran.out.starts_with(c.out_starts)) << ran.out;
    if (c.usage != nullptr) {
      EXPECT_EQ(ran.out, "");
      auto lines = test::split_lines(ran.err);
      ASSERT_GE(lines.size(), 2u) << ran.err;
      EXPECT_TRUE(lines.front().starts_with("tovrel: ")) << ran.err;
      EXPECT_EQ(lines.back(), "Try 'tovrel --help'.");
      lines.pop_back();
      EXPECT_EQ(lines.size() == 2 ? lines[1] : "", c.usage) << ran.err;
    } else {
      EXPECT_EQ(ran.err, "");
    }
  }
  // What was asked for, not written (a full disk): the command fails, so
  // that a script does not take nothing for an empty list.
  for (const char* asked : {"list", "list --json", "--help"}) {
    SCOPED_TRACE(asked);
    test::Program full(environment(),
                       {"/bin/sh", "-c", std::string("exec \"$0\" ") + asked + " > /dev/full"});
    EXPECT_EQ(full.wait_exit(), 1);
    EXPECT_EQ(full.errors(),
              "tovrel: what was asked for could not be written: No space left on device\n");
  }
  // Nothing was watched, nothing held: options never start the guard.
  EXPECT_FALSE(test::entry_exists(held_));
}

// A reader that goes away before the end (`tovrel list --long | head`) ends
// the output quietly, as it ends `ls`: nothing on standard error, and the
// status a closed pipe gives a program (128 + SIGPIPE), which a shell's
// pipefail sees.
TEST_F(Manage, AReaderThatGoesAwayEndsTheOutputQuietly) {
  // Far more than a pipe holds (64 KiB), in each form: the reader is gone
  // while it still writes. 800 files' short list fitted in the pipe, and on
  // a loaded machine tovrel could end before head did, with status 0.
  // (Listed, not released: they need not wait to be taken as whole.)
  test::make_dirs(held_);
  test::make_dirs(home_ + "/.local/state/tovrel");
  std::ofstream lines(record_);
  for (int i = 0; i < 3000; ++i) {
    RecordEntry entry;
    entry.time = ago(1h);
    entry.name = "file-" + std::to_string(1000 + i) + ".sh";
    entry.path = downloads_ + "/x.sh";
    entry.size = entry.name.size();
    entry.sha256 = sha256_of(entry.name);
    test::write_file(held_ + "/" + entry.name, entry.name);
    entry.file = test::file_in(held_, entry.name);
    lines << record_line(entry) << "\n";
  }
  lines.close();
  for (const char* asked : {"list", "list --long", "list --json"}) {
    SCOPED_TRACE(asked);
    test::Program piped(environment(),
                        {"/bin/sh", "-c",
                         std::string("{ \"$0\" ") + asked +
                             "; echo \"tovrel ended with $?\" >&2; } | /usr/bin/head -n 1"});
    EXPECT_EQ(piped.wait_exit(), 0);
    EXPECT_EQ(piped.lines().size(), 1u);
    EXPECT_EQ(piped.errors(), "tovrel ended with 141\n");
  }
  // Each form is more than twice what the pipe holds.
  for (const char* form : {"", "--long", "--json"}) {
    std::vector<std::string> args = {"list"};
    if (*form != '\0') args.emplace_back(form);
    EXPECT_GT(tovrel(args).out.size(), 128u * 1024) << form;
  }
}

// On a desktop in another language there is no ~/Downloads: the desktop's
// own download folder is watched. Where both are, ~/Downloads is. Its
// user-dirs.dirs may be a link, as a dotfiles manager makes it.
TEST_F(Manage, TheDesktopsOwnDownloadFolderWhereThereIsNoDownloads) {
  const std::string own = home_ + "/T\xC3\xA9l\xC3\xA9\x63hargements";
  test::make_dirs(own);
  test::make_dirs(home_ + "/.config");
  test::make_dirs(home_ + "/dotfiles");
  ASSERT_EQ(::symlink("../dotfiles/user-dirs.dirs", (home_ + "/.config/user-dirs.dirs").c_str()),
            0);
  test::write_file(home_ + "/dotfiles/user-dirs.dirs",
                   "# written by xdg-user-dirs-update\n"
                   "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
                   "XDG_DOWNLOAD_DIR=\"$HOME/T\xC3\xA9l\xC3\xA9\x63hargements\"\n");
  for (bool with_downloads : {false, true}) {
    SCOPED_TRACE(with_downloads ? "both" : "no ~/Downloads");
    if (with_downloads) {
      test::make_dirs(downloads_);
    } else {
      ASSERT_EQ(::rmdir(downloads_.c_str()), 0);
    }
    const std::string watched = with_downloads ? downloads_ : own;
    start(true);
    ASSERT_TRUE(program_->wait_for_line("Tovrel starting watch on: " + watched));
    ASSERT_TRUE(program_->wait_until_watching(watched));
    test::write_file(watched + "/setup.sh", watched);
    ASSERT_TRUE(test::wait_until([&] { return test::entry_exists(held_ + "/setup.sh"); }));
    EXPECT_EQ(test::read_file(held_ + "/setup.sh"), watched);
    EXPECT_EQ(interrupt(), 0);
    ::unlink((held_ + "/setup.sh").c_str());
  }
}

// Each hold is recorded, and `tovrel list` shows it, newest first, with
// where it came from, when, its size and contents' hash; --json for scripts.
TEST_F(Manage, EachHoldIsRecordedAndListed) {
  start_and_wait_until_watching();
  test::make_dirs(downloads_ + "/sub");
  ASSERT_TRUE(
      test::wait_until([&] { return test::watching(program_->pid(), downloads_ + "/sub"); }));
  hold("first.sh", "one");
  test::write_file(downloads_ + "/sub/second.run", "two!");
  ASSERT_TRUE(test::wait_until([&] { return record().find("second.run") != std::string::npos; }));
  EXPECT_EQ(interrupt(), 0);
  // Whether or not a guard runs.
  const auto listed = tovrel({"list", "--long"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.err, "");
  const auto lines = test::split_lines(listed.out);
  ASSERT_GE(lines.size(), 11u) << listed.out;
  EXPECT_EQ(lines[0], "second.run");
  EXPECT_EQ(lines[1], "  from    " + downloads_ + "/sub/second.run");
  EXPECT_TRUE(lines[2].starts_with("  held    20")) << lines[2];
  EXPECT_EQ(lines[3], "  size    4 bytes");
  EXPECT_EQ(lines[4], "  sha256  " + sha256_of("two!"));
  EXPECT_EQ(lines[6], "first.sh");
  const auto json = test::parse_json(tovrel({"list", "--json"}).out);
  ASSERT_EQ(json.items.size(), 2u);
  EXPECT_EQ(json.items[1]["name"].text, "first.sh");
  EXPECT_EQ(json.items[1]["from"].text, downloads_ + "/first.sh");
  EXPECT_EQ(json.items[1]["size"].text, "3");
  EXPECT_EQ(json.items[1]["sha256"].text, sha256_of("one"));
  EXPECT_EQ(json.items[1]["origin"].kind, test::Json::Kind::null);
}

// A record that cannot be written costs a line, never the hold.
TEST_F(Manage, ARecordThatCannotBeWrittenCostsALineNotTheHold) {
  test::make_dirs(home_ + "/.local");
  test::write_file(home_ + "/.local/state", "a file where the state folder would be");
  start_and_wait_until_watching();
  test::write_file(downloads_ + "/setup.sh", "held all the same");
  ASSERT_TRUE(
      program_->wait_for_line("Tovrel could not record the hold of 'setup.sh': [Errno 20] "
                              "Not a directory: '" +
                              record_ + "'"))
      << testing::PrintToString(program_->lines());
  EXPECT_EQ(test::read_file(held_ + "/setup.sh"), "held all the same");
  EXPECT_EQ(interrupt(), 0);
}

// A record cut short by a crash, and a line someone wrote by hand: each is
// skipped and said once; the guard records on, on a line of its own.
TEST_F(Manage, ADamagedRecordIsReadAroundAndWrittenOn) {
  start_and_wait_until_watching();
  hold("kept.sh", "kept");
  const std::string good = record();
  std::ofstream(record_, std::ios::app)
      << "my own note\nheld\t2026-12-15T13:00:00Z\tcut.sh\t/x\t12";
  hold("after.sh", "after");
  EXPECT_EQ(interrupt(), 0);
  const auto listed = tovrel({"list", "--json"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.err, "tovrel: lines 2 and 3 of " + record_ +
                            " are damaged or were edited by hand; they are skipped\n");
  const auto json = test::parse_json(listed.out);
  ASSERT_EQ(json.items.size(), 2u);
  EXPECT_EQ(json.items[0]["name"].text, "after.sh");
  EXPECT_EQ(json.items[0]["sha256"].text, sha256_of("after"));
  EXPECT_EQ(json.items[1]["name"].text, "kept.sh");
}

// A hold still being downloaded is recorded once its download ends; the
// holds after it are recorded at once meanwhile. The terminal going away
// (SIGHUP) ends the guard as Ctrl-C does, with what is left recorded.
TEST_F(Manage, ARecordWaitsOnlyForItsOwnDownload) {
  start_and_wait_until_watching();
  const std::string stalled = downloads_ + "/stalled.sh";
  platform::UniqueFd writer(::open(stalled.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(writer);
  ASSERT_EQ(::write(writer.get(), "part", 4), 4);
  ASSERT_TRUE(test::wait_until([&] { return test::entry_exists(held_ + "/stalled.sh"); }));
  hold("b.sh", "b");
  const auto released = tovrel({"release", "b.sh"});
  EXPECT_EQ(released.status, 0) << released.err;
  // (Where no system call says who writes a file, a file unchanged for a
  // second is taken as whole.)
  if (!test::kPollMonitor) {
    EXPECT_EQ(record().find("stalled.sh"), std::string::npos);
  }
  program_->signal(SIGHUP);
  EXPECT_EQ(program_->wait_exit(5s), 0);
  // Recorded at the end without its hash, being still written; polling may
  // have taken it for whole, and hashed it, a second after its last write.
  const std::string stalled_line = "\tstalled.sh\t" + downloads_ + "/stalled.sh\t4\t";
  const bool unhashed = record().find(stalled_line + "-\t") != std::string::npos;
  const bool hashed = record().find(stalled_line + sha256_of("part") + "\t") != std::string::npos;
  EXPECT_TRUE(unhashed || (test::kPollMonitor && hashed)) << record();
}

// A large file takes long to hash for its record; the small ones after it
// are recorded meanwhile.
TEST_F(Manage, ALargeFileHoldsUpNoOtherRecord) {
  start_and_wait_until_watching();
  platform::UniqueFd large(
      ::open((downloads_ + "/large.run").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(large);
  ASSERT_EQ(::ftruncate(large.get(), 256LL << 20), 0);  // 256 MiB, taking no room
  large.reset();
  ASSERT_TRUE(test::wait_until([&] { return test::entry_exists(held_ + "/large.run"); }));
  hold("small.sh", "small");
  ASSERT_TRUE(
      test::wait_until([&] { return record().find("\tlarge.run\t") != std::string::npos; }, 120s));
  EXPECT_LT(record().find("\tsmall.sh\t"), record().find("\tlarge.run\t"));
  EXPECT_EQ(interrupt(), 0);
}

// The tests of Manage that only root can run: they mount a file system of
// their own or act as another user.
class ManageAsRoot : public Manage {};

// A held file that is still written (held while its download was under
// way) is not released, to the same file system or another: the release
// says so at once, and nothing moves.
TEST_F(ManageAsRoot, ReleasingAFileStillWrittenRefusesAtOnce) {
  const std::string other = dir_ / "other";
  test::make_dirs(other);
  ASSERT_EQ(::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=4m"), 0)
      << "mounting a tmpfs needs root: " << std::strerror(errno);
  test::make_dirs(dir_ / "same");
  start_and_wait_until_watching();
  platform::UniqueFd writer(
      ::open((downloads_ + "/w.sh").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(writer);
  ASSERT_EQ(::write(writer.get(), "part", 4), 4);
  ASSERT_TRUE(test::wait_until([&] { return test::entry_exists(held_ + "/w.sh"); }));
  const std::vector<std::vector<std::string>> asked = {
      {"release", "w.sh"},
      {"release", "w.sh", "--to", dir_ / "same"},
      {"release", "w.sh", "--to", other},
  };
  for (const auto& args : asked) {
    SCOPED_TRACE(args.back());
    const auto ran = tovrel(args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err,
              "tovrel: 'w.sh' is still being written (a download still under way?); nothing was "
              "moved. Release it once its download has ended.\n");
  }
  EXPECT_TRUE(test::entry_exists(held_ + "/w.sh"));
  EXPECT_TRUE(test::list_names(other).empty());
  EXPECT_TRUE(test::list_names(dir_ / "same").empty());
  writer.reset();
  EXPECT_EQ(interrupt(), 0);
  ::umount2(other.c_str(), MNT_DETACH);
}

// Below Downloads a release follows no link, as a hold follows none: a
// folder replaced by a link to elsewhere is refused with one line.
TEST_F(Manage, AReleaseFollowsNoLinkBelowDownloads) {
  start_and_wait_until_watching();
  test::make_dirs(downloads_ + "/sub");
  ASSERT_TRUE(
      test::wait_until([&] { return test::watching(program_->pid(), downloads_ + "/sub"); }));
  test::write_file(downloads_ + "/sub/x.sh", "x");
  ASSERT_TRUE(test::wait_until([&] { return record().find("\tx.sh\t") != std::string::npos; }));
  EXPECT_EQ(interrupt(), 0);
  test::make_dirs(dir_ / "outside");
  ASSERT_EQ(::rename((downloads_ + "/sub").c_str(), (dir_ / "moved").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "outside").c_str(), (downloads_ + "/sub").c_str()), 0);
  const auto ran = tovrel({"release", "x.sh"});
  EXPECT_EQ(ran.status, 1);
  const std::string instead =
      "; nothing was moved. --to DIR with the folder the link leads to puts it there\n";
  EXPECT_EQ(ran.err, "tovrel: cannot put it in " + downloads_ +
                         "/sub: a link is on the way there, and tovrel follows no link below " +
                         downloads_ + instead);
  // Nor when the folder is named with --to, also by a link to Downloads.
  ASSERT_EQ(::symlink(downloads_.c_str(), (dir_ / "dl").c_str()), 0);
  for (const std::string& to : {downloads_ + "/sub", dir_ / "dl/sub", downloads_ + "//sub/."}) {
    SCOPED_TRACE(to);
    const auto refused = tovrel({"release", "x.sh", "--to", to});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "tovrel: cannot put it in " + to +
                               ": a link is on the way there, and tovrel follows no link below " +
                               downloads_ + instead);
  }
  EXPECT_TRUE(test::list_names(dir_ / "outside").empty());
  EXPECT_EQ(test::read_file(held_ + "/x.sh"), "x");
}

// A held link or FIFO goes back as what it was, and a running guard lets it
// through once, as any released file.
TEST_F(Manage, AHeldLinkOrFifoGoesBackAsItWas) {
  test::write_file(dir_ / "target.txt", "target");
  start_and_wait_until_watching();
  const struct {
    const char* name;
    std::function<int(const std::string&)> make;
    mode_t type;
  } cases[] = {
      {"link.sh",
       [&](const std::string& at) { return ::symlink((dir_ / "target.txt").c_str(), at.c_str()); },
       S_IFLNK},
      {"fifo.sh", [](const std::string& at) { return ::mkfifo(at.c_str(), 0644); }, S_IFIFO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at = downloads_ + "/" + c.name;
    ASSERT_EQ(c.make(at), 0);
    ASSERT_TRUE(test::wait_until([&] { return test::entry_exists(held_ + "/" + c.name); }));
    ASSERT_TRUE(test::wait_until(
        [&] { return record().find(std::string("\t") + c.name + "\t") != std::string::npos; }));
    // (Once its going is seen: polling cannot tell it from the same entry
    // put back between two passes.)
    ASSERT_TRUE(test::wait_until([&] { return test::reader_caught_up(program_->pid()); }));
    const auto ran = tovrel({"release", c.name});
    EXPECT_EQ(ran.status, 0) << ran.err;
    ASSERT_TRUE(program_->wait_for_line(
        "[ALERT] " + test::split_lines(released_message(c.name, downloads_, std::nullopt))[0]))
        << testing::PrintToString(program_->lines());
    struct stat info {};
    ASSERT_EQ(::lstat(at.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & S_IFMT, c.type);
    EXPECT_FALSE(test::entry_exists(held_ + "/" + c.name));
  }
  EXPECT_EQ(std::filesystem::read_symlink(downloads_ + "/link.sh"), dir_ / "target.txt");
  EXPECT_EQ(interrupt(), 0);
}

// Released while the guard runs: it comes back where it came from, is let
// through once (told as released, not held again, and not said to be
// verified), and the record says so. Another file of that name later is
// held as any other.
TEST_F(Manage, AReleasedFileIsLetThroughOnce) {
  start_and_wait_until_watching();
  test::make_dirs(downloads_ + "/tools");
  ASSERT_TRUE(
      test::wait_until([&] { return test::watching(program_->pid(), downloads_ + "/tools"); }));
  test::write_file(downloads_ + "/tools/setup.sh", "trusted");
  ASSERT_TRUE(test::wait_until([&] { return test::entry_exists(held_ + "/setup.sh"); }));
  ASSERT_TRUE(test::wait_until([&] { return record().find("setup.sh") != std::string::npos; }));
  const auto released = tovrel({"release", "setup.sh"});
  EXPECT_EQ(released.status, 0) << released.err;
  EXPECT_EQ(released.out, "Released 'setup.sh' to " + downloads_ + "/tools/setup.sh.\n");
  const std::string back = downloads_ + "/tools/setup.sh";
  const auto told = test::split_lines(
      "[ALERT] " + released_message("setup.sh", downloads_ + "/tools", std::nullopt) + "\n");
  ASSERT_TRUE(program_->wait_for_line(told[0]));
  EXPECT_TRUE(program_->wait_for_line(told[1]));
  EXPECT_EQ(test::read_file(back), "trusted");
  EXPECT_FALSE(test::entry_exists(held_ + "/setup.sh"));
  EXPECT_NE(record().find("released\t"), std::string::npos);
  // The same name again, even the same contents: a new file, held. (Once the
  // old one's going is seen: polling cannot tell a file from one of the same
  // name and inode number put in its place between two passes.)
  ASSERT_EQ(::unlink(back.c_str()), 0);
  ASSERT_TRUE(test::wait_until([&] { return test::reader_caught_up(program_->pid()); }));
  test::write_file(back, "trusted");
  ASSERT_TRUE(test::wait_until([&] { return test::entry_exists(held_ + "/setup.sh"); }));
  EXPECT_FALSE(test::entry_exists(back));
  EXPECT_EQ(interrupt(), 0);
}

// What cannot be released says why in one line, and nothing moves.
TEST_F(Manage, WhatCannotBeReleasedSaysWhyAndMovesNothing) {
  start_and_wait_until_watching();
  hold("setup.sh", "held");
  EXPECT_EQ(interrupt(), 0);
  test::write_file(downloads_ + "/setup.sh", "another");  // its place, taken
  test::make_dirs(dir_ / "elsewhere");
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"release", "nothing.sh"}, "tovrel: 'nothing.sh' is not a file held in " + held_},
      {{"release", "../home/x"}, "tovrel: '../home/x' is not a file held in " + held_},
      {{"release", "setup.sh"}, "tovrel: " + downloads_ + "/setup.sh is taken; nothing was moved"},
      {{"release", "setup.sh", "--to", dir_ / "missing"},
       "tovrel: cannot put it in " + (dir_ / "missing")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const auto ran = tovrel(c.args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(test::split_lines(ran.err).size(), 1u) << ran.err;
    EXPECT_TRUE(ran.err.starts_with(c.says)) << ran.err;
  }
  EXPECT_EQ(test::read_file(held_ + "/setup.sh"), "held");
  EXPECT_EQ(test::read_file(downloads_ + "/setup.sh"), "another");
  // Somewhere else, then.
  const auto ran = tovrel({"release", "setup.sh", "--to", dir_ / "elsewhere"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(test::read_file(dir_ / "elsewhere/setup.sh"), "held");
}

// wget --xattr from a web server on this machine: where the download came
// from is in the record, and in the list.
TEST_F(Manage, WhereADownloadCameFromIsRecorded) {
  test::make_dirs(dir_ / "site");
  test::write_file(dir_ / "site/setup.sh", "echo from the web");
  const std::string site = serve_site();
  ASSERT_FALSE(site.empty());
  const std::string url = site + "/setup.sh";
  start_and_wait_until_watching();
  ASSERT_EQ(fetch(url, downloads_ + "/setup.sh"), 0);
  ASSERT_TRUE(test::wait_until([&] { return record().find(url) != std::string::npos; }));
  EXPECT_EQ(interrupt(), 0);
  const auto json = test::parse_json(tovrel({"list", "--json"}).out);
  ASSERT_EQ(json.items.size(), 1u);
  EXPECT_EQ(json.items[0]["origin"].text, url);
  EXPECT_EQ(json.items[0]["sha256"].text, sha256_of("echo from the web"));
}

// Programs under names that say nothing, as they arrive: fetched by wget,
// written slowly in three parts, unpacked by tar. Each is held once its
// writer lets it go, with the line that says what it is; what is harmless
// beside them is verified; the list says why each was held.
TEST_F(Manage, AProgramIsHeldForWhatItIsWhateverItsName) {
  const std::string program = test::read_file(std::string(TOVREL_SAMPLES) + "/elf-program");
  test::make_dirs(dir_ / "site");
  test::write_file(dir_ / "site/kubectl", program);
  const std::string site = serve_site();
  ASSERT_FALSE(site.empty());
  start_and_wait_until_watching();
  const auto why = [](const std::string& name, const std::string& kind) {
    return held_for_line(name, HeldFor{kind, HeldFor::KnownBy::contents, {}});
  };
  const std::string elf = "a Linux program (ELF executable)";

  ASSERT_EQ(fetch(site + "/kubectl", downloads_ + "/kubectl"), 0);
  ASSERT_TRUE(program_->wait_for_line(why("kubectl", elf)));
  EXPECT_EQ(test::read_file(held_ + "/kubectl"), program);

  // Not judged while its writer has it: its start is there after the first
  // part, but the verdict waits for the close.
  const std::string slow = downloads_ + "/tool";
  const int writer = ::open(slow.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(writer, 0);
  const std::size_t third = program.size() / 3;
  ASSERT_EQ(::write(writer, program.data(), third), static_cast<ssize_t>(third));
  ASSERT_TRUE(program_->wait_for_line(detected_line(slow)));
  ASSERT_EQ(::write(writer, program.data() + third, third), static_cast<ssize_t>(third));
  const std::size_t rest = program.size() - 2 * third;
  ASSERT_EQ(::write(writer, program.data() + 2 * third, rest), static_cast<ssize_t>(rest));
  EXPECT_TRUE(test::entry_exists(slow));
  EXPECT_FALSE(said_anything_of("'tool'"));
  ASSERT_EQ(::close(writer), 0);
  ASSERT_TRUE(program_->wait_for_line(why("tool", elf)));
  EXPECT_EQ(test::read_file(held_ + "/tool"), program);

  // An archive that unpacks a script with its execute bit, beside a text.
  test::make_dirs(dir_ / "pack/app");
  test::write_file(dir_ / "pack/app/install", "#!/bin/sh\necho installing\n");
  ASSERT_EQ(::chmod((dir_ / "pack/app/install").c_str(), 0755), 0);
  test::write_file(dir_ / "pack/app/README", "Run ./install\n");
  ASSERT_EQ(
      test::shell("tar -C " + test::shell_quoted(dir_ / "pack") + " -cf " +
                  test::shell_quoted(dir_ / "app.tar") + " app && tar -C " +
                  test::shell_quoted(downloads_) + " -xf " + test::shell_quoted(dir_ / "app.tar")),
      0);
  ASSERT_TRUE(
      program_->wait_for_line(why("install", "a Linux program (script with #!, executable)")));
  ASSERT_TRUE(program_->wait_for_line("[ALERT] 'README' has been verified."));
  EXPECT_TRUE(test::entry_exists(downloads_ + "/app/README"));
  EXPECT_FALSE(test::entry_exists(downloads_ + "/app/install"));

  ASSERT_TRUE(test::wait_until([&] {
    return record().find("executable)\t0755\t") != std::string::npos &&
           test::split_lines(record()).size() == 3;
  }));
  EXPECT_EQ(interrupt(), 0);
  const auto json = test::parse_json(tovrel({"list", "--json"}).out);
  ASSERT_EQ(json.items.size(), 3u);
  for (auto& item : json.items) {
    EXPECT_EQ(item["reason"].text,
              item["name"].text == "install" ? "a Linux program (script with #!, executable)" : elf)
        << item["name"].text;
  }
  const std::string listed = tovrel({"list"}).out;
  EXPECT_NE(listed.find(" kubectl  from ~/Downloads: " + elf + "\n"), std::string::npos) << listed;
  // Released, the script can be run again: its bits come back from the record.
  test::make_dirs(dir_ / "back");
  const auto released = tovrel({"release", "install", "--to", dir_ / "back"});
  EXPECT_EQ(released.status, 0) << released.err;
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "back/install").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

// Held across file systems, the copy keeps the file's extended attributes,
// where it came from among them.
TEST_F(ManageAsRoot, ACopyAcrossFileSystemsKeepsWhereItCameFrom) {
  ASSERT_EQ(::mount("tmpfs", downloads_.c_str(), "tmpfs", 0, "size=4m"), 0)
      << "mounting a tmpfs needs root: " << std::strerror(errno);
  start_and_wait_until_watching();
  // Marked while it is still written, as a downloader does.
  const std::string file = downloads_ + "/tool.bin";
  const int writer = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  ASSERT_GE(writer, 0);
  const std::string url = "https://example.org/tool.bin";
  ASSERT_EQ(::fsetxattr(writer, "user.xdg.origin.url", url.data(), url.size(), 0), 0)
      << std::strerror(errno);
  ASSERT_EQ(::fsetxattr(writer, "user.note", "kept", 4, 0), 0);
  ASSERT_EQ(::write(writer, "binary", 6), 6);
  ASSERT_EQ(::close(writer), 0);
  ASSERT_TRUE(test::wait_until([&] { return record().find(url) != std::string::npos; }));
  char value[64] = {};
  const ssize_t length =
      ::getxattr((held_ + "/tool.bin").c_str(), "user.xdg.origin.url", value, sizeof value);
  EXPECT_EQ(std::string(value, length > 0 ? static_cast<std::size_t>(length) : 0), url);
  EXPECT_EQ(::getxattr((held_ + "/tool.bin").c_str(), "user.note", value, sizeof value), 4);
  EXPECT_EQ(interrupt(), 0);
}

// One guard at a time, and `status` tells whether one runs, which, since
// when, and what it holds; a guard that crashed leaves no lock behind.
TEST_F(Manage, OneGuardRunsAtATimeAndStatusTellsOfIt) {
  const std::string holds_none = "It holds 0 files in " + held_ + ".\n";
  auto ran = tovrel({"status"});
  EXPECT_EQ(ran.status, 3);
  EXPECT_EQ(ran.out, "Tovrel is not running.\n" + holds_none);

  start_and_wait_until_watching();
  hold("setup.sh", "echo hi");
  const std::string pid = std::to_string(program_->pid());
  ran = tovrel({"status"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  const auto lines = test::split_lines(ran.out);
  ASSERT_EQ(lines.size(), 3u) << ran.out;
  EXPECT_TRUE(lines[0].starts_with("Tovrel is running: process " + pid + ", since ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("), watching " + downloads_ + ".")) << lines[0];
  // It has no malware scanner (TOVREL_CLAMD_CONF names none).
  EXPECT_EQ(lines[1], scanner_status_line({}, ""));
  EXPECT_EQ(lines[2], "It holds 1 file in " + held_ + ".");
  // Since when, in the user's own time zone.
  auto in_zone = [&](const std::string& zone) {
    auto environment = this->environment();
    environment["TZ"] = zone;
    const std::string line = test::split_lines(test::run_tovrel({"status"}, environment).out)[0];
    const std::size_t since = line.find(", since ");
    return since == std::string::npos ? line : line.substr(since + 8, 19);
  };
  const std::string utc = in_zone("UTC0");
  const std::string tokyo = in_zone("JST-9");
  EXPECT_EQ(utc.substr(0, 4), "20" + utc.substr(2, 2)) << utc;
  EXPECT_NE(utc.substr(11, 2), tokyo.substr(11, 2)) << utc << " / " << tokyo;

  // A second guard says which one runs, and ends without a word to the desktop.
  const std::size_t told = tool_runs(2).size();
  ran = tovrel({});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(ran.err.starts_with("Tovrel is running already: process " + pid + ", since "))
      << ran.err;
  EXPECT_EQ(test::split_lines(ran.err).size(), 1u) << ran.err;
  EXPECT_EQ(tool_runs(2).size(), told);

  // Killed, it holds nothing any more: the next guard starts.
  program_->signal(SIGKILL);
  ASSERT_TRUE(program_->wait_exit());
  EXPECT_EQ(tovrel({"status"}).status, 3);
  start_and_wait_until_watching();
  EXPECT_EQ(tovrel({"status"}).status, 0);
  EXPECT_EQ(interrupt(), 0);
  EXPECT_EQ(tovrel({"status"}).status, 3);
}

// Something else in the lock's place (a link, a FIFO) is no lock: the guard
// puts one of its own there, follows no link, and `status` finds it.
TEST_F(Manage, ALockThatIsNoneIsReplacedNotFollowed) {
  const std::string lock = home_ + "/.local/state/tovrel/guard.lock";
  const std::string elsewhere = dir_ / "elsewhere";
  test::write_file(elsewhere, "the user's own");
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a link", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), lock.c_str()), 0); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::make_dirs(home_ + "/.local/state/tovrel");
    std::filesystem::remove(lock);
    c.make();
    start_and_wait_until_watching();
    EXPECT_EQ(program_->errors(), "");
    EXPECT_EQ(tovrel({"status"}).status, 0);
    EXPECT_EQ(tovrel({}).status, 1);
    EXPECT_EQ(interrupt(), 0);
    EXPECT_EQ(test::read_file(elsewhere), "the user's own");
  }
}

// `tovrel list`: one line per file, in the user's local time, with how long
// ago, where from and what it is; then how many, and what can be done.
// --long says all the record has; --json adds where each file is, and its
// permission bits.
TEST_F(Manage, ListSaysOneLinePerFileInLocalTime) {
  const std::string elf = "a Linux program (ELF executable)";
  place_held("a.sh", downloads_ + "/tools/a.sh", "2026-01-15T00:30:00Z", elf, 0755);
  place_held("b.run", downloads_ + "/b (1).run", ago(3min + 5s));
  place_held("c.bin", "", std::nullopt);
  const struct {
    const char* tz;
    const char* a_held;
  } zones[] = {{"UTC", "2026-01-15 00:30:00 ("}, {"Asia/Tokyo", "2026-01-15 09:30:00 ("}};
  for (const auto& zone : zones) {
    SCOPED_TRACE(zone.tz);
    const auto listed = tovrel({"list"}, {{"TZ", zone.tz}});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.err, "");
    const auto lines = test::split_lines(listed.out);
    ASSERT_EQ(lines.size(), 5u) << listed.out;
    // Newest first; a file held before anything was recorded last.
    EXPECT_TRUE(lines[0].ends_with(" (3 min ago)     b.run  from ~/Downloads/b (1).run"))
        << lines[0];
    EXPECT_TRUE(lines[1].starts_with(zone.a_held)) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" days ago)  a.sh   from ~/Downloads/tools: " + elf))
        << lines[1];
    EXPECT_EQ(lines[2], "c.bin  (held before tovrel kept a record)");
    EXPECT_EQ(lines[3], "3 files held in ~/.tovrelquarantine.");
    EXPECT_EQ(lines[4],
              "'tovrel show NAME' for details, 'tovrel release NAME' to put one back, "
              "'tovrel delete NAME' to move it to the Trash.");
  }
  const auto long_form = test::split_lines(tovrel({"list", "--long"}).out);
  ASSERT_EQ(long_form.size(), 15u);
  EXPECT_EQ(long_form[0], "b.run");
  EXPECT_EQ(long_form[6], "a.sh");
  EXPECT_EQ(long_form[7], "  from    " + downloads_ + "/tools/a.sh");
  EXPECT_TRUE(long_form[8].starts_with("  held    2026-01-15 00:30:00 (")) << long_form[8];
  EXPECT_EQ(long_form[11], "  why     it is " + elf);
  EXPECT_EQ(long_form[13], "c.bin");
  const auto json = test::parse_json(tovrel({"list", "--json"}).out);
  ASSERT_EQ(json.items.size(), 3u);
  EXPECT_EQ(json.items[1]["name"].text, "a.sh");
  EXPECT_EQ(json.items[1]["held"].text, "2026-01-15T00:30:00Z");
  EXPECT_EQ(json.items[1]["quarantined"].text, held_ + "/a.sh");
  EXPECT_EQ(json.items[1]["mode"].text, "0755");
  EXPECT_EQ(json.items[0]["mode"].kind, test::Json::Kind::null);
  EXPECT_EQ(json.items[2]["quarantined"].text, held_ + "/c.bin");
  EXPECT_EQ(json.items[2]["from"].kind, test::Json::Kind::null);
}

// `tovrel show NAME`: all the record says of one file, with the line to
// check its hash against the publisher's.
TEST_F(Manage, ShowSaysWhatTheRecordHasOfOneFile) {
  place_held("a.sh", downloads_ + "/a.sh", "2026-01-15T00:30:00Z", "a Linux program (script)",
             0750);
  const auto shown = tovrel({"show", "a.sh"}, {{"TZ", "Asia/Tokyo"}});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.err, "");
  const auto lines = test::split_lines(shown.out);
  ASSERT_EQ(lines.size(), 9u) << shown.out;
  EXPECT_EQ(lines[0], "a.sh");
  EXPECT_EQ(lines[1], "  path    " + held_ + "/a.sh");
  EXPECT_EQ(lines[2], "  from    " + downloads_ + "/a.sh");
  EXPECT_TRUE(lines[3].starts_with("  held    2026-01-15 09:30:00 (")) << lines[3];
  EXPECT_EQ(lines[4], "  size    4 bytes");
  EXPECT_EQ(lines[5], "  sha256  " + sha256_of("a.sh"));
  EXPECT_EQ(lines[6], "          Compare it with the checksum the publisher gives: sha256sum '" +
                          held_ + "/a.sh'");
  EXPECT_EQ(lines[7], "  mode    0750 (before it was held)");
  EXPECT_EQ(lines[8], "  why     it is a Linux program (script)");
  const auto missing = tovrel({"show", "nothing.sh"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "tovrel: 'nothing.sh' is not a file held in " + held_ +
                             ". 'tovrel list' shows the held files.\n");
}

// A name that is not held but names a held file another way (another case,
// or a path to where it came from) gets a hint, and nothing is done. (A path
// to it in the quarantine folder names it exactly.)
TEST_F(Manage, ANameNearAHeldOneGetsAHint) {
  place_held("setup.sh", downloads_ + "/setup.sh", ago(1h));
  for (const char* command : {"show", "release", "delete"}) {
    for (const std::string& name : {std::string("Setup.SH"), downloads_ + "/setup.sh"}) {
      SCOPED_TRACE(std::string(command) + " " + name);
      const auto ran = tovrel({command, name});
      EXPECT_EQ(ran.status, 1);
      EXPECT_EQ(test::split_lines(ran.err).size(), 1u) << ran.err;
      EXPECT_TRUE(ran.err.ends_with(" Did you mean 'setup.sh'?\n")) << ran.err;
    }
  }
  EXPECT_EQ(test::read_file(held_ + "/setup.sh"), "setup.sh");
  EXPECT_FALSE(test::entry_exists(home_ + "/.local/share/Trash"));
}

// `tovrel delete` moves a held file to the Trash as the file managers do:
// its info file beside it, a second file of one name under a name of its
// own, a link as the link; and the record says so.
TEST_F(Manage, DeleteMovesAHeldFileToTheTrash) {
  const std::string trash = home_ + "/.local/share/Trash";
  place_held("my setup.sh", downloads_ + "/my setup.sh", ago(1h));
  const auto deleted = tovrel({"delete", "my setup.sh"});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out,
            "Moved 'my setup.sh' to the Trash: ~/.local/share/Trash/files/my setup.sh.\n");
  // Again: another file of that name.
  place_held("my setup.sh", downloads_ + "/my setup.sh", ago(1min));
  ASSERT_EQ(tovrel({"delete", "my setup.sh"}).status, 0);
  ASSERT_EQ(::symlink((dir_ / "target").c_str(), (held_ + "/link.sh").c_str()), 0);
  test::write_file(dir_ / "target", "kept");
  ASSERT_EQ(tovrel({"delete", "link.sh"}).status, 0);

  EXPECT_TRUE(test::list_names(held_).empty());
  EXPECT_EQ(test::read_file(trash + "/files/my setup.sh"), "my setup.sh");
  EXPECT_EQ(test::read_file(trash + "/files/my setup (2).sh"), "my setup.sh");
  EXPECT_EQ(std::filesystem::read_symlink(trash + "/files/link.sh"), dir_ / "target");
  EXPECT_EQ(test::read_file(dir_ / "target"), "kept");
  for (const std::string name : {"my setup.sh", "my setup (2).sh", "link.sh"}) {
    SCOPED_TRACE(name);
    const auto info = test::split_lines(test::read_file(trash + "/info/" + name + ".trashinfo"));
    ASSERT_EQ(info.size(), 3u);
    EXPECT_EQ(info[0], "[Trash Info]");
    EXPECT_EQ(info[1], "Path=" + held_ + (name == "link.sh" ? "/link.sh" : "/my%20setup.sh"));
    EXPECT_TRUE(info[2].starts_with("DeletionDate=20")) << info[2];
    EXPECT_EQ(info[2].size(), std::string("DeletionDate=2026-12-16T21:09:03").size()) << info[2];
  }
  struct stat info_mode {};
  ASSERT_EQ(::stat((trash + "/info").c_str(), &info_mode), 0);
  EXPECT_EQ(info_mode.st_mode & 0777, 0700u);
  EXPECT_NE(record().find("\ntrashed\t"), std::string::npos) << record();
  // Each note names the very file it took, as the line of its hold does.
  EXPECT_NE(record().find("\tmy setup.sh\t" + trash + "/files/my setup (2).sh\t"),
            std::string::npos)
      << record();
  // Gone from what is held.
  EXPECT_EQ(tovrel({"show", "my setup.sh"}).status, 1);
  EXPECT_EQ(tovrel({"list"}).out, "Nothing is held in " + held_ + ".\n");
}

// A Trash on another file system than the quarantine folder could only be
// reached by a copy and a deletion: nothing is done, and that is said.
TEST_F(Manage, ATrashOnAnotherFileSystemIsRefused) {
  const std::string shm = "/dev/shm/tovrel-trash-" + std::to_string(::getpid());
  struct stat here {
  }, there{};
  if (::stat("/dev/shm", &there) != 0 || ::stat(dir_.path().c_str(), &here) != 0 ||
      here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no /dev/shm on another file system than " << dir_.path();
  }
  place_held("a.sh", downloads_ + "/a.sh", ago(1h));
  const auto ran = tovrel({"delete", "a.sh"}, {{"XDG_DATA_HOME", shm}});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "tovrel: cannot move 'a.sh' to the Trash: the Trash, " + shm +
                         "/Trash, is on another file system; nothing was moved\n");
  EXPECT_EQ(test::read_file(held_ + "/a.sh"), "a.sh");
  EXPECT_TRUE(test::list_names(shm + "/Trash/files").empty());
  EXPECT_TRUE(test::list_names(shm + "/Trash/info").empty());
  std::filesystem::remove_all(shm);
  EXPECT_EQ(record().find("trashed"), std::string::npos);
}

// `tovrel purge --older-than DAYS` moves to the Trash only what was held
// longer than that; a file with no record of its hold stays, and is named.
TEST_F(Manage, PurgeMovesOnlyWhatWasHeldLonger) {
  const std::string trash = dir_ / "data/Trash";
  place_held("old.sh", downloads_ + "/old.sh", ago(24h * 8));
  place_held("new.sh", downloads_ + "/new.sh", ago(24h * 6));
  place_held("unknown.sh", "", std::nullopt);
  const auto purged = tovrel({"purge", "--older-than=7"}, {{"XDG_DATA_HOME", dir_ / "data"}});
  EXPECT_EQ(purged.status, 0) << purged.err;
  EXPECT_EQ(purged.err, "");
  EXPECT_EQ(purged.out,
            "Moved 'old.sh' to the Trash: " + trash + "/files/old.sh.\n" +
                "1 file held longer than 7 days moved to the Trash; 1 file held for less kept.\n"
                "Left alone, with no record of when it was held: 'unknown.sh' ('tovrel delete "
                "NAME' moves one).\n");
  EXPECT_EQ(test::list_names(held_), (std::vector<std::string>{"new.sh", "unknown.sh"}));
  EXPECT_EQ(test::list_names(trash + "/files"), std::vector<std::string>{"old.sh"});
  EXPECT_TRUE(test::read_file(trash + "/info/old.sh.trashinfo")
                  .starts_with("[Trash Info]\nPath=" + held_ + "/old.sh\nDeletionDate="));
  EXPECT_NE(record().find("trashed\t"), std::string::npos);
}

// Held, a file loses its execute bits; released, it gets back the bits the
// record kept, moved back or put elsewhere.
TEST_F(Manage, AReleaseGivesThePermissionBitsBack) {
  test::make_dirs(dir_ / "to");
  const struct {
    const char* name;
    std::optional<std::uint32_t> mode;
    mode_t after;
  } cases[] = {{"tool.run", 0755, 0755}, {"private.sh", 0700, 0700}, {"none.sh", {}, 0644}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place_held(c.name, downloads_ + "/" + c.name, ago(1h), "", c.mode);
    const auto ran = tovrel({"release", "--to=" + (dir_ / "to"), c.name});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / "to/" + c.name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.after);
  }
}

}  // namespace
}  // namespace tovrel
