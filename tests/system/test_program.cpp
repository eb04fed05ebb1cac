#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/second_opinion.hpp"
#include "desktop.hpp"
#include "program_fixture.hpp"
#include "support.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using test::Program;

using test::kStartAlert;
using test::Tovrel;

TEST_F(Tovrel, AnnouncesItselfThenIdlesUntilCtrlC) {
  start_and_wait_until_watching();
  // Without a scanner (TOVREL_CLAMD_CONF names none), that there is none.
  EXPECT_EQ(program_->lines(), (std::vector<std::string>{
                                   "[ALERT] LOG ALERT - Tovrel In Progress", kStartAlert,
                                   "Tovrel starting watch on: " + downloads_, no_scanner_line()}));
  auto runs = tool_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0],
            (std::vector<std::string>{
                "\xF0\x9F\x93\xA3 Tovrel Alert",
                "\xF0\x9F\x91\x80 Tovrel In Operation and Now Monitering Downloads Folder"}));
  // The tool inherits nothing of the program's but the console.
  const std::string fds = test::read_file(log_ + ".fds");
  EXPECT_NE(fds.find("/dev/null"), std::string::npos) << fds;  // its stdin
  EXPECT_EQ(fds.find("anon_inode"), std::string::npos) << fds;
  EXPECT_EQ(interrupt(), 0);
  // Its last line says that Downloads is no longer guarded.
  EXPECT_EQ(later_lines(), std::vector<std::string>{stopped_line(downloads_)});
  EXPECT_EQ(program_->errors(), "");
}

// How a session manager stops it (systemctl stop, logging out).
TEST_F(Tovrel, SigtermEndsItAsCleanlyAsCtrlC) {
  start_and_wait_until_watching();
  program_->signal(SIGTERM);
  EXPECT_EQ(program_->wait_exit(5s), 0);
  EXPECT_EQ(later_lines(), std::vector<std::string>{stopped_line(downloads_)});
  EXPECT_EQ(program_->errors(), "");
}

TEST_F(Tovrel, AnOrdinaryFileIsVerifiedAndLeftWhereItIs) {
  start_and_wait_until_watching();
  test::write_file(downloads_ + "/notes.txt");
  ASSERT_TRUE(program_->wait_for_lines(test::kStartLines + 3));
  EXPECT_EQ(later_lines(), verified_lines(downloads_ + "/notes.txt", "notes.txt"));
  EXPECT_TRUE(test::entry_exists(downloads_ + "/notes.txt"));
  EXPECT_FALSE(test::entry_exists(held_));
}

TEST_F(Tovrel, AnInstallerInANewSubfolderIsHeldUnderItsBaseName) {
  start_and_wait_until_watching();
  const std::string folder = downloads_ + "/a/b/c";
  ASSERT_EQ(test::shell("mkdir -p " + test::shell_quoted(folder) + " && printf 'echo hi' > " +
                        test::shell_quoted(folder + "/setup.sh")),
            0);
  ASSERT_TRUE(program_->wait_for_lines(test::kStartLines + 4));
  EXPECT_EQ(later_lines(), held_lines(folder + "/setup.sh", "setup.sh"));
  EXPECT_EQ(test::read_file(held_ + "/setup.sh"), "echo hi");
  EXPECT_FALSE(test::entry_exists(folder + "/setup.sh"));
  // (The start-up alert's may have run beside it.)
  auto runs = tool_runs(2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(std::find(runs.begin(), runs.end(),
                      std::vector<std::string>{"\xF0\x9F\x93\xA3 Tovrel Alert",
                                               held_message("setup.sh")}),
            runs.end());
}

TEST_F(Tovrel, AFileAlreadyHeldIsKeptBesideTheNewOne) {
  test::make_dirs(held_);
  test::write_file(held_ + "/setup.sh", "held before");
  start_and_wait_until_watching();
  test::write_file(downloads_ + "/setup.sh", "new");
  ASSERT_TRUE(program_->wait_for_lines(test::kStartLines + 5));
  // Which of the two it is, on the line after its alert.
  auto expected = held_lines(downloads_ + "/setup.sh", "setup.sh");
  expected.push_back(held_as_line("setup (1).sh"));
  EXPECT_EQ(later_lines(), expected);
  EXPECT_EQ(test::read_file(held_ + "/setup.sh"), "held before");
  EXPECT_EQ(test::read_file(held_ + "/setup (1).sh"), "new");
}

// A download under way is told only under the name it is renamed to: its
// browser's temporary file and its partial name say nothing.
TEST_F(Tovrel, ADownloadIsToldOnlyOnceRenamedIntoPlace) {
  start_and_wait_until_watching();
  test::write_file(downloads_ + "/.org.chromium.Chromium.q2W3e4");
  test::write_file(downloads_ + "/setup.sh.crdownload", "payload");
  ASSERT_EQ(
      ::rename((downloads_ + "/setup.sh.crdownload").c_str(), (downloads_ + "/setup.sh").c_str()),
      0);
  ASSERT_TRUE(program_->wait_for_lines(test::kStartLines + 4));
  EXPECT_EQ(later_lines(), held_lines(downloads_ + "/setup.sh", "setup.sh"));
  EXPECT_EQ(test::read_file(held_ + "/setup.sh"), "payload");
  test::write_file(downloads_ + "/report.pdf.part", "%PDF-1.4\n");
  ASSERT_EQ(
      ::rename((downloads_ + "/report.pdf.part").c_str(), (downloads_ + "/report.pdf").c_str()), 0);
  ASSERT_TRUE(program_->wait_for_lines(test::kStartLines + 7));
  auto expected = held_lines(downloads_ + "/setup.sh", "setup.sh");
  auto verified = verified_lines(downloads_ + "/report.pdf", "report.pdf");
  expected.insert(expected.end(), verified.begin(), verified.end());
  EXPECT_EQ(later_lines(), expected);
  // A rename to a name that is not suspicious says nothing.
  ASSERT_EQ(::rename((downloads_ + "/report.pdf").c_str(), (downloads_ + "/b.pdf").c_str()), 0);
  test::write_file(downloads_ + "/last.txt");
  ASSERT_TRUE(program_->wait_for_line(detected_line(downloads_ + "/last.txt")));
  EXPECT_EQ(program_->lines()[test::kStartLines + 7], detected_line(downloads_ + "/last.txt"));
}

// While Downloads is gone the program waits, quietly and cheaply, for a
// folder of that name.
void expect_waiting_without_spinning(pid_t pid) {
  // Two wake-ups of the reader (its once-a-second look), at most a fifth of a
  // second of CPU meanwhile: a busy loop would not sleep between them.
  const long ticks = test::cpu_ticks(pid);
  const long waits = test::thread_waits(pid, test::kReaderThread);
  ASSERT_GE(waits, 0);
  EXPECT_TRUE(
      test::wait_until([&] { return test::thread_waits(pid, test::kReaderThread) >= waits + 2; }));
  EXPECT_LT(test::cpu_ticks(pid) - ticks, ::sysconf(_SC_CLK_TCK) / 5);
}

TEST_F(Tovrel, DownloadsRenamedAwayIsWatchedAgainWhenItComesBack) {
  start_and_wait_until_watching();
  test::write_file(downloads_ + "/old.txt");
  ASSERT_TRUE(program_->wait_for_lines(test::kStartLines + 3));
  const std::string away = home_ + "/Downloads.old";
  ASSERT_EQ(::rename(downloads_.c_str(), away.c_str()), 0);
  const std::string lost =
      "Tovrel lost " + downloads_ +
      ": the folder was removed or renamed. Watching resumes when a folder of that name is back.";
  ASSERT_TRUE(program_->wait_for_line(lost));
  expect_waiting_without_spinning(program_->pid());
  // Not Downloads any more: not watched.
  test::write_file(away + "/while-away.sh", "new");
  EXPECT_FALSE(test::has_inotify_watch(program_->pid(), away));
  ASSERT_EQ(::rename(away.c_str(), downloads_.c_str()), 0);
  ASSERT_TRUE(program_->wait_for_line("Tovrel is watching " + downloads_ + " again."));
  // What came into it meanwhile is new to Downloads; what it held is not.
  ASSERT_TRUE(program_->wait_for_lines(test::kStartLines + 9));
  auto lines = later_lines();
  auto expected = verified_lines(downloads_ + "/old.txt", "old.txt");
  expected.push_back(lost);
  expected.push_back("Tovrel is watching " + downloads_ + " again.");
  auto held = held_lines(downloads_ + "/while-away.sh", "while-away.sh");
  expected.insert(expected.end(), held.begin(), held.end());
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(test::read_file(held_ + "/while-away.sh"), "new");
  EXPECT_TRUE(test::entry_exists(downloads_ + "/old.txt"));
}

TEST_F(Tovrel, DownloadsRemovedAndMadeAgainIsScreenedAgain) {
  start_and_wait_until_watching();
  ASSERT_EQ(test::shell("rm -rf " + test::shell_quoted(downloads_)), 0);
  ASSERT_TRUE(program_->wait_for_line("Tovrel lost " + downloads_ +
                                      ": the folder was removed or renamed. Watching resumes "
                                      "when a folder of that name is back."));
  expect_waiting_without_spinning(program_->pid());
  // Made again with a file in it at once, as a browser would.
  ASSERT_EQ(test::shell("mkdir " + test::shell_quoted(downloads_) + " && printf x > " +
                        test::shell_quoted(downloads_ + "/first.sh")),
            0);
  ASSERT_TRUE(program_->wait_for_line("Tovrel is watching " + downloads_ + " again."));
  ASSERT_TRUE(program_->wait_for_lines(test::kStartLines + 6));
  ASSERT_TRUE(program_->wait_until_watching(downloads_));
  test::write_file(downloads_ + "/second.sh", "y");
  ASSERT_TRUE(program_->wait_for_lines(test::kStartLines + 10));
  auto lines = later_lines();
  auto expected = held_lines(downloads_ + "/first.sh", "first.sh");
  auto second = held_lines(downloads_ + "/second.sh", "second.sh");
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), expected);
  EXPECT_EQ(test::read_file(held_ + "/first.sh"), "x");
  EXPECT_EQ(test::read_file(held_ + "/second.sh"), "y");
}

// A file that came and went while its report waited in the queue: its
// report goes with it, and nothing is said of it.
TEST_F(Tovrel, AFileThatCameAndWentWhileItsReportWaitedIsNotTold) {
  pipe_size_ = 4096;
  start_and_wait_until_watching();
  stall_delivery();
  test::write_file(downloads_ + "/gone.sh");
  // (Taken in first: polling never sees a file that comes and goes between passes.)
  ASSERT_TRUE(test::wait_until([&] { return test::reader_caught_up(program_->pid()); }));
  ASSERT_EQ(::unlink((downloads_ + "/gone.sh").c_str()), 0);
  ASSERT_TRUE(test::wait_until([&] { return test::reader_caught_up(program_->pid()); }));
  release_delivery();
  EXPECT_FALSE(said_anything_of("gone.sh"));
}

// While its report waits, a folder on the file's way is moved out and a link
// to a folder outside, which holds a file of the same name, takes its place.
// The file outside stays as it was; nothing is held.
TEST_F(Tovrel, AFolderSwappedForALinkWhileAReportWaitsTouchesNothingOutside) {
  const std::string outside = dir_ / "outside";
  test::make_dirs(outside);
  test::write_file(outside + "/deploy.sh", "outside");
  pipe_size_ = 4096;
  start_and_wait_until_watching();
  test::make_dirs(downloads_ + "/d");
  ASSERT_TRUE(test::wait_until([&] { return test::watching(program_->pid(), downloads_ + "/d"); }));
  stall_delivery();
  test::write_file(downloads_ + "/d/deploy.sh", "inside");
  ASSERT_TRUE(test::wait_until([&] { return test::reader_caught_up(program_->pid()); }));
  ASSERT_EQ(::rename((downloads_ + "/d").c_str(), (dir_ / "away").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (downloads_ + "/d").c_str()), 0);
  release_delivery();
  EXPECT_EQ(test::read_file(outside + "/deploy.sh"), "outside");
  EXPECT_EQ(test::read_file(dir_ / "away/deploy.sh"), "inside");
  EXPECT_FALSE(test::entry_exists(held_ + "/deploy.sh"));
}

// Downloads is a link to the home folder, which holds the quarantine folder:
// that folder is not watched, and a held file is held once.
TEST_F(Tovrel, DownloadsALinkToHomeHoldsEachFileOnce) {
  ASSERT_EQ(::rmdir(downloads_.c_str()), 0);
  ASSERT_EQ(::symlink(home_.c_str(), downloads_.c_str()), 0);
  start_and_wait_until_watching();
  const std::string said =
      "Tovrel does not watch " + held_ + ", inside the watched folder: it keeps the held files.";
  ASSERT_TRUE(program_->wait_for_line(said));
  EXPECT_EQ(program_->lines()[test::kStartLines], said);
  // The line comes while the first reading of the home folder still runs,
  // and a file made within a tick of the file system's clock of its start
  // is taken as there before it (watch/tree_index.hpp, quiet_stamp). A
  // probe told as new says the reading is over; then comes the download.
  bool reading_over = false;
  for (int probe = 0; probe < 10 && !reading_over; ++probe) {
    const std::string name = "probe" + std::to_string(probe) + ".txt";
    test::write_file(home_ + "/" + name);
    reading_over = program_->wait_for_line(detected_line(downloads_ + "/" + name), 1s);
  }
  ASSERT_TRUE(reading_over) << testing::PrintToString(program_->lines());
  test::write_file(home_ + "/a.sh", "a");
  ASSERT_TRUE(test::wait_until([&] { return test::entry_exists(held_ + "/a.sh"); }))
      << testing::PrintToString(program_->lines());
  ASSERT_TRUE(test::wait_until([&] {
    return test::entry_exists(home_ + "/.local/state/tovrel/holds");
  })) << testing::PrintToString(program_->lines());
  test::write_file(home_ + "/after.txt");
  ASSERT_TRUE(program_->wait_for_line(detected_line(downloads_ + "/after.txt")));
  const auto lines = program_->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), detected_line(downloads_ + "/a.sh")), 1);
  EXPECT_EQ(test::list_names(held_), std::vector<std::string>{"a.sh"});
  // Nor is the record of the hold, kept in the home folder too, a download.
  EXPECT_FALSE(said_anything_of(".local"));
  EXPECT_EQ(interrupt(), 0);
}

// A file moved into a folder made a moment before, before the folder could
// be watched: a rename, which says nothing, not a new file.
TEST_F(Tovrel, AFileMovedIntoAFolderMadeAMomentAgoIsARename) {
  start_and_wait_until_watching();
  test::write_file(downloads_ + "/a.txt");
  ASSERT_TRUE(program_->wait_for_lines(test::kStartLines + 3));
  // Both done while the program is stopped: the folder is not watched yet
  // when the file moves in.
  ASSERT_TRUE(program_->pause());
  test::make_dirs(downloads_ + "/new");
  ASSERT_EQ(::rename((downloads_ + "/a.txt").c_str(), (downloads_ + "/new/a.txt").c_str()), 0);
  program_->signal(SIGCONT);
  test::write_file(downloads_ + "/after.txt");
  ASSERT_TRUE(program_->wait_for_line(detected_line(downloads_ + "/after.txt")));
  EXPECT_FALSE(said_anything_of("new/a.txt"));
}

// A notifier that never ends (a daemon that took the bus name and does not
// answer) holds nothing up, and goes when the program does.
TEST_F(Tovrel, ANotifierThatNeverEndsHoldsNothingUp) {
  // Exactly one run returns, whichever gets there first (the start-up alert's
  // may still be starting when the first file's begins): mkdir is atomic.
  test::write_script(dir_ / "bin/notify-send",
                     "printf '%s\\0' \"$#\" \"$@\" >> \"$TOOL_LOG\"\n"
                     "if ! /bin/mkdir \"$TOOL_LOG.first\" 2>/dev/null; then\n"
                     "  echo $$ >> \"$TOOL_LOG.hung\"; exec /bin/sleep 3600\n"
                     "fi");
  start_and_wait_until_watching();
  std::vector<std::string> expected;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "setup" + std::to_string(i) + ".sh";
    test::write_file(downloads_ + "/" + name, name);
    ASSERT_TRUE(test::wait_until([&] { return test::entry_exists(held_ + "/" + name); })) << name;
    EXPECT_FALSE(test::entry_exists(downloads_ + "/" + name));
    const auto lines = held_lines(downloads_ + "/" + name, name);
    expected.insert(expected.end(), lines.begin(), lines.end());
  }
  ASSERT_TRUE(program_->wait_for_lines(test::kStartLines + expected.size()));
  EXPECT_EQ(later_lines(), expected);
  // The run that returned, and as many as may be under way at once; the
  // alerts after them wait, gathered, for one of those to end.
  EXPECT_EQ(tool_runs(4).size(), 4u);
  ASSERT_TRUE(test::wait_until(
      [&] { return test::split_lines(test::read_file(log_ + ".hung")).size() == 3; }));
  program_->signal(SIGTERM);
  EXPECT_EQ(program_->wait_exit(5s), 0);
  for (const auto& pid : test::split_lines(test::read_file(log_ + ".hung"))) {
    EXPECT_FALSE(test::process_exists(std::stoi(pid))) << "notifier " << pid << " left";
  }
}

// The reader of its output goes away (`tovrel | head`): the lines it cannot
// write are lost, the guard goes on.
TEST_F(Tovrel, AConsoleThatGoesAwayStopsNothing) {
  start_and_wait_until_watching();
  program_->close_output();
  test::write_file(downloads_ + "/read.txt");
  ASSERT_TRUE(test::wait_until([&] { return program_->output_closed(); }));
  for (const char* name : {"after.sh", "later.sh"}) {
    test::write_file(downloads_ + "/" + name, name);
    ASSERT_TRUE(test::wait_until([&] { return test::entry_exists(held_ + "/" + name); })) << name;
  }
  EXPECT_EQ(interrupt(), 0);
}

// The tests of Tovrel that only root can run: they mount a file system of
// their own or act as another user.
class TovrelAsRoot : public Tovrel {};

// Across file systems a download still being written waits on its own for
// its writer, however long that takes, and is held whole once let go.
TEST_F(TovrelAsRoot, AFileStillWrittenAcrossFileSystemsWaitsOnItsOwn) {
  ASSERT_EQ(::mount("tmpfs", downloads_.c_str(), "tmpfs", 0, "size=16m"), 0)
      << "mounting a tmpfs needs root: " << std::strerror(errno);
  start_and_wait_until_watching();
  const std::string slow = downloads_ + "/slow.run";
  const int writer = ::open(slow.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  ASSERT_GE(writer, 0);
  std::string written;
  auto write_piece = [&](int piece) {
    const std::string text = "piece " + std::to_string(piece) + "\n";
    ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    written += text;
  };
  write_piece(0);
  test::write_file(downloads_ + "/quick.sh", "quick");
  // Four pieces a second, as a slow download comes (where writers cannot
  // be seen, a file written to in the last second is taken to be still
  // written), for longer than a writer was ever waited for before; the
  // other installer is held meanwhile.
  bool quick_held = false;
  for (int piece = 1; piece <= 44; ++piece) {
    std::this_thread::sleep_for(250ms);
    write_piece(piece);
    quick_held = quick_held || test::entry_exists(held_ + "/quick.sh");
  }
  EXPECT_TRUE(quick_held);
  EXPECT_TRUE(test::entry_exists(slow));
  EXPECT_FALSE(test::entry_exists(held_ + "/slow.run"));
  ASSERT_EQ(::close(writer), 0);
  ASSERT_TRUE(test::wait_until([&] { return !test::entry_exists(slow); }));
  EXPECT_EQ(test::read_file(held_ + "/slow.run"), written);
  ASSERT_TRUE(program_->wait_for_lines(test::kStartLines + 8));
  auto expected = held_lines(downloads_ + "/quick.sh", "quick.sh");
  const auto later = held_lines(slow, "slow.run");
  expected.insert(expected.end(), later.begin(), later.end());
  EXPECT_EQ(later_lines(), expected);
  EXPECT_EQ(interrupt(), 0);
}

// Home and Downloads each on a file system of its own (tmpfs), so that a
// hold is a copy.
class TovrelAcrossAsRoot : public Tovrel {
 protected:
  void SetUp() override {
    Tovrel::SetUp();
    for (const auto& where : {home_, downloads_}) {
      test::make_dirs(where);
      ASSERT_EQ(::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=64g"), 0)
          << "mounting a tmpfs needs root: " << std::strerror(errno);
    }
  }
  // An installer of 32 GiB without a block of its own: long to copy, nothing
  // to store. Returns once its copy is under way, in a file of the
  // quarantine folder's that has no name yet.
  void start_a_long_copy() {
    const int made = ::open(big_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
    ASSERT_GE(made, 0);
    ASSERT_EQ(::ftruncate(made, kBig), 0);
    ASSERT_EQ(::close(made), 0);
    ASSERT_TRUE(test::wait_until([&] { return test::has_open_file_in(program_->pid(), held_); }));
  }
  void expect_big_where_it_was() const {
    struct stat info {};
    ASSERT_EQ(::stat(big_.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, kBig);
  }

  static constexpr off_t kBig = 32LL << 30;
  std::string big_ = downloads_ + "/big.run";
};

// A stop does not wait for a copy under way, nor for a download still
// written: the copy goes, and both files stay where they were.
TEST_F(TovrelAcrossAsRoot, AStopLeavesACopyUnderWayAndAWaitingFileWhereTheyWere) {
  start_and_wait_until_watching();
  const std::string writing = downloads_ + "/writing.run";
  const int writer = ::open(writing.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  ASSERT_GE(writer, 0);
  start_a_long_copy();
  program_->signal(SIGTERM);
  EXPECT_EQ(program_->wait_exit(5s), 0);
  ::close(writer);
  expect_big_where_it_was();
  EXPECT_TRUE(test::entry_exists(writing));
  EXPECT_EQ(test::list_names(held_), std::vector<std::string>{});
  EXPECT_EQ(later_lines(), std::vector<std::string>{stopped_line(downloads_)});
}

// A writer that comes to a file while its copy is under way (as a browser
// that opens its download again, or one whose open of a new file lost the
// race to the copy) is let in at once, and the file it writes is held whole
// once it lets go: the copy made before it is dropped, never the file.
TEST_F(TovrelAcrossAsRoot, AWriterThatComesDuringTheCopyIsLetInAndNothingOfItsIsLost) {
  start_and_wait_until_watching();
  start_a_long_copy();
  std::atomic<int> reopened{-1};
  std::thread writer([&] { reopened = ::open(big_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC); });
  EXPECT_TRUE(test::wait_until([&] { return reopened >= 0; }));
  writer.join();
  ASSERT_GE(reopened, 0) << std::strerror(errno);
  EXPECT_TRUE(test::entry_exists(big_));
  EXPECT_EQ(::write(reopened, "whole", 5), 5);
  ASSERT_EQ(::close(reopened), 0);
  ASSERT_TRUE(test::wait_until([&] { return !test::entry_exists(big_); }));
  EXPECT_EQ(test::read_file(held_ + "/big.run"), "whole");
  ASSERT_TRUE(program_->wait_for_lines(test::kStartLines + 4));
  EXPECT_EQ(later_lines(), held_lines(big_, "big.run"));
  EXPECT_EQ(interrupt(), 0);
}

// Killed in the middle of a copy across file systems: nothing is left in the
// quarantine folder that looks held, and the file is where it was.
TEST_F(TovrelAcrossAsRoot, ACopyCutShortByAKillLeavesNothingThatLooksHeld) {
  start_and_wait_until_watching();
  start_a_long_copy();
  program_->signal(SIGKILL);
  ASSERT_TRUE(program_->wait_exit(5s));
  for (const auto& name : test::list_names(held_)) {
    EXPECT_TRUE(name.starts_with(".")) << name << " looks held";
  }
  expect_big_where_it_was();
}

TEST_F(Tovrel, WithoutNotifySendTheErrorLinePrecedesEachAlert) {
  start(false);
  ASSERT_TRUE(program_->wait_for_lines(test::kStartLines + 1));
  EXPECT_EQ(program_->lines(),
            (std::vector<std::string>{
                "[ALERT] LOG ALERT - Tovrel In Progress",
                "[Linux Alert Error] [Errno 2] No such file or directory: 'notify-send'",
                kStartAlert, "Tovrel starting watch on: " + downloads_, no_scanner_line()}));
}

TEST_F(Tovrel, AWatchThatCannotBeSetUpEndsWithStatusOne) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> arrange;
    const char* says;
  };
  const Case cases[] = {
      {"missing", [](const std::string& d) { test::shell("rmdir " + test::shell_quoted(d)); },
       "the folder does not exist"},
      {"a file",
       [](const std::string& d) {
         test::shell("rmdir " + test::shell_quoted(d));
         test::write_file(d);
       },
       "it is not a folder"},
      {"a link to the quarantine folder",
       [this](const std::string& d) {
         test::shell("rmdir " + test::shell_quoted(d));
         test::make_dirs(held_);
         test::shell("ln -s " + test::shell_quoted(held_) + " " + test::shell_quoted(d));
       },
       "it leads to a folder where Tovrel keeps its own files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange(downloads_);
    std::filesystem::remove(log_);
    start();
    auto status = program_->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    const std::string errors = program_->errors();
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_TRUE(errors.starts_with("Tovrel cannot watch " + downloads_ + ": ")) << errors;
    EXPECT_NE(errors.find(c.says), std::string::npos) << errors;
    // Told it was guarded, the user is told it is not.
    EXPECT_EQ(later_lines(), std::vector<std::string>{stopped_line(downloads_)});
    // The desktop, told it runs, is told it stopped, and why, before the end,
    // as a notice the user must act on. (The two notifiers run side by side:
    // either may be first.)
    auto runs = test::read_tool_log(log_);
    std::sort(runs.begin(), runs.end());
    std::vector<std::vector<std::string>> told = {
        {"--app-name=Tovrel", "--icon=dialog-error", "--urgency=critical", "--",
         "\xF0\x9F\x93\xA3 Tovrel Alert", stopped_message(errors.substr(0, errors.size() - 1))},
        {"\xF0\x9F\x93\xA3 Tovrel Alert",
         "\xF0\x9F\x91\x80 Tovrel In Operation and Now Monitering Downloads Folder"}};
    std::sort(told.begin(), told.end());
    EXPECT_EQ(runs, told);
    test::shell("rm -rf " + test::shell_quoted(downloads_));
    test::make_dirs(downloads_);
  }
}

// Started with its standard output closed (`tovrel >&-`): the null device
// takes its place, and no file the guard opens later does, so no line of
// the console lands in a held file or the record.
TEST_F(Tovrel, StartedWithoutAConsoleItWritesIntoNoFileOfItsOwn) {
  start(true, {"/bin/sh", "-c", "exec \"$0\" >&-"});
  ASSERT_TRUE(program_->wait_until_watching(downloads_));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(program_->pid()) + "/fd/1"),
            "/dev/null");
  test::write_file(downloads_ + "/setup.sh", "contents");
  ASSERT_TRUE(test::wait_until([&] { return test::entry_exists(held_ + "/setup.sh"); }));
  const std::string record = home_ + "/.local/state/tovrel/holds";
  ASSERT_TRUE(test::wait_until([&] { return test::entry_exists(record); }));
  test::write_file(downloads_ + "/notes.txt");
  ASSERT_TRUE(test::wait_until([&] { return test::reader_caught_up(program_->pid()); }));
  EXPECT_EQ(interrupt(), 0);
  EXPECT_EQ(test::read_file(held_ + "/setup.sh"), "contents");
  const std::string recorded = test::read_file(record);
  EXPECT_EQ(std::count(recorded.begin(), recorded.end(), '\n'), 1) << recorded;
  EXPECT_EQ(recorded.find("Dectected"), std::string::npos);
}

}  // namespace
}  // namespace tovrel
