// Bad input of every kind, through the real binary: odd names, entries that
// are not files, and what another user may not do.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "core/filescanner.hpp"
#include "core/text.hpp"
#include "core/verdict_texts.hpp"
#include "desktop.hpp"
#include "program_fixture.hpp"
#include "support.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using test::Tovrel;
namespace fs = std::filesystem;

class BadInput : public Tovrel {
 protected:
  // Waits until `count` alerts after the start-up ones are on the console.
  bool wait_for_alerts(std::size_t count) {
    return test::wait_until([&] {
      std::size_t alerts = 0;
      for (const auto& line : program_->lines()) alerts += line.starts_with("[ALERT] ");
      return alerts >= count + 2;
    });
  }
  std::string output() const {
    std::string text;
    for (const auto& line : program_->lines()) text += line + "\n";
    return text;
  }
  bool said(const std::string& text) const { return output().find(text) != std::string::npos; }
};

// Each name is screened and moved like any other, and reaches no shell. It
// is shown as it is on disk, but for what a reader could take for a line of
// the guard's own, or a terminal for a command: line ends, control bytes,
// bytes that are not UTF-8, and marks that turn text around are shown
// escaped, on the console and in the notification alike.
TEST_F(BadInput, NamesAreShownAsTheyAreAndReachNoShell) {
  const std::string long_stem(252, 'a');
  struct Name {
    std::string on_disk;
    std::string shown;  // empty: as it is
  };
  const std::vector<Name> names = {
      {"it's \"quoted\".sh", ""},
      {"back\\slash\\n.sh", ""},  // a backslash and a letter, as written
      {"new\nline.txt", "new\\nline.txt"},
      {"tab\there.run", "tab\\there.run"},
      {"x\n[ALERT] 'setup.sh' has been verified.txt",
       "x\\n[ALERT] 'setup.sh' has been verified.txt"},
      {"cr\rforged.txt", "cr\\rforged.txt"},
      {"esc\x1b]0;title\x07\x1b[31mred.txt", "esc\\x1b]0;title\\x07\\x1b[31mred.txt"},
      {"c1 \xC2\x9B"
       "31m.txt",
       "c1 \\u009b31m.txt"},
      {"invoice\xE2\x80\xAEhs.exe", "invoice\\u202ehs.exe"},  // reads as "invoiceexe.sh"
      {"$(touch pwned).sh", ""},
      {"`touch pwned`; rm -rf x.bin", ""},
      {"-n.sh", ""},
      {"\xF0\x9F\x8E\x89 party.run", ""},
      {"bad\xFF\xFE.sh", "bad\\xff\\xfe.sh"},  // not UTF-8
      {"overlong\xC0\xAF.sh", "overlong\\xc0\\xaf.sh"},
      {"surrogate\xED\xA0\x80.sh", "surrogate\\xed\\xa0\\x80.sh"},
      {"<b>bold<b> & co.txt", ""},
      {long_stem + ".sh", ""},  // 255 bytes
      {"photo.jpg.exe", ""},
      {"Setup.SH", ""},
      {"setup.SH", ""},  // differs only in case: a name of its own
      {".sh", ""},
      {"..run", ""},
      {".profile.sh", ""},
  };
  start_and_wait_until_watching();
  // One at a time, each once its notification is out, so that each gets one
  // of its own.
  std::size_t arrived = 0;
  auto arrive = [&](const std::string& name, const std::string& content) {
    test::write_file(downloads_ + "/" + name, content);
    ++arrived;
    ASSERT_TRUE(wait_for_alerts(arrived)) << output();
    ASSERT_EQ(tool_runs(arrived + 1).size(), arrived + 1) << name;
  };
  for (const auto& name : names) arrive(name.on_disk, name.on_disk);
  // Taken already: the newcomer of 255 bytes still gets a free name that fits.
  arrive(long_stem + ".sh", "second");

  std::vector<std::string> notified;
  for (const auto& run : test::read_tool_log(log_)) {
    ASSERT_EQ(run.size(), 2u);
    notified.push_back(test::shown_text(test::as_notify_send_shows(run[1])));
  }
  for (const auto& name : names) {
    SCOPED_TRACE(name.shown.empty() ? name.on_disk : name.shown);
    const std::string shown = name.shown.empty() ? name.on_disk : name.shown;
    const bool held = suspiciousfile(downloads_ + "/" + name.on_disk);
    // (A shown form is printable: the message shows it as it is.)
    const std::string message = held ? held_message(shown) : verified_message(shown);
    EXPECT_TRUE(said(std::string(kDetected) + downloads_ + "/" + shown + "\n[ALERT] " + message));
    EXPECT_NE(std::find(notified.begin(), notified.end(), message), notified.end());
    if (held) {
      EXPECT_EQ(test::read_file(held_ + "/" + name.on_disk), name.on_disk);
      EXPECT_FALSE(test::entry_exists(downloads_ + "/" + name.on_disk));
    } else {
      EXPECT_EQ(test::read_file(downloads_ + "/" + name.on_disk), name.on_disk);
    }
  }
  const std::string second = std::string(248, 'a') + " (1).sh";
  EXPECT_EQ(test::read_file(held_ + "/" + second), "second");
  // Both alerts name the file as it came.
  const std::string text = output();
  const std::string alert = "[ALERT] " + held_message(long_stem + ".sh");
  EXPECT_NE(text.find(alert, text.find(alert) + 1), std::string::npos);
  // No line but the guard's own: an alert line for each file and the two of
  // the start; no control byte but the line ends, and UTF-8 throughout.
  std::size_t alert_lines = 0;
  for (const auto& line : program_->lines()) alert_lines += line.starts_with("[ALERT] ");
  EXPECT_EQ(alert_lines, names.size() + 1 + 2);
  for (unsigned char c : text) {
    EXPECT_TRUE(c >= 0x20 || c == '\n') << static_cast<int>(c);
  }
  EXPECT_EQ(valid_utf8(text), text);
  for (const auto& where : {dir_.path(), home_, downloads_, fs::current_path().string()}) {
    EXPECT_FALSE(test::entry_exists(where + "/pwned")) << where;
  }
  EXPECT_EQ(interrupt(), 0);
}

// Links, FIFOs and sockets are judged by name and moved as themselves: a
// link is moved, not what it points to, and a FIFO is never opened (the
// monitor would hang on it; the file after them shows it did not).
TEST_F(BadInput, EntriesThatAreNotFilesMoveAsThemselves) {
  const std::string outside = dir_ / "outside";
  test::make_dirs(outside + "/folder");
  test::write_file(outside + "/secret.txt", "secret");
  start_and_wait_until_watching();
  ASSERT_EQ(::symlink((outside + "/secret.txt").c_str(), (downloads_ + "/to-file.sh").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/folder").c_str(), (downloads_ + "/to-folder.sh").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "nowhere").c_str(), (downloads_ + "/dangling.sh").c_str()), 0);
  ASSERT_EQ(::mkfifo((downloads_ + "/pipe.sh").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = downloads_ + "/sock.sh";
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(sock);
  test::write_file(downloads_ + "/after.sh", "after");
  ASSERT_TRUE(wait_for_alerts(6)) << output();

  struct stat info {};
  for (const char* link : {"to-file.sh", "to-folder.sh", "dangling.sh"}) {
    SCOPED_TRACE(link);
    ASSERT_EQ(::lstat((held_ + "/" + link).c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
  }
  EXPECT_EQ(fs::read_symlink(held_ + "/to-file.sh"), outside + "/secret.txt");
  ASSERT_EQ(::lstat((held_ + "/pipe.sh").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  ASSERT_EQ(::lstat((held_ + "/sock.sh").c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(test::read_file(held_ + "/after.sh"), "after");
  // What the links point to stays where it was, and is never watched.
  EXPECT_EQ(test::read_file(outside + "/secret.txt"), "secret");
  EXPECT_TRUE(test::entry_exists(outside + "/folder"));
  EXPECT_FALSE(test::has_inotify_watch(program_->pid(), outside + "/folder"));
  EXPECT_EQ(interrupt(), 0);
}

// The tests of BadInput that only root can run: they mount a file system of
// their own or act as another user.
class BadInputAsRoot : public BadInput {};

// What the user may not do ends in one clear line each, the source is left
// as it was, and the program goes on.
TEST_F(BadInputAsRoot, WhatAnotherUserMayNotDoIsSaidAndTheRestGoesOn) {
  // Everything nobody's (the stand-in notify-send writes its log there too),
  // but for a folder of root's in Downloads that nobody may list but not
  // change.
  ASSERT_EQ(test::shell("chown -R nobody:nogroup " + test::shell_quoted(dir_.path())), 0);
  test::make_dirs(downloads_ + "/roots");
  start_and_wait_until_watching(
      {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
  // The walk at start reaches roots/ after Downloads: it is watched once it has.
  ASSERT_TRUE(
      test::wait_until([&] { return test::watching(program_->pid(), downloads_ + "/roots"); }));

  // A file in a folder nobody may not change cannot be moved out of it.
  test::write_file(downloads_ + "/roots/stuck.sh", "stuck");
  ASSERT_TRUE(wait_for_alerts(1)) << output();
  EXPECT_TRUE(said("Failed To Quarantined File [Errno 13] Permission denied: '" + downloads_ +
                   "/roots/stuck.sh' -> '" + held_ +
                   "/stuck.sh'\n[ALERT] \xE2\x9A\xA0\xEF\xB8\x8F"
                   "Tovrel could not hold 'stuck.sh'"))
      << output();
  EXPECT_EQ(test::read_file(downloads_ + "/roots/stuck.sh"), "stuck");

  // A folder nobody may not read is said once; the rest is still watched.
  // (Made elsewhere and moved in, so that it is never readable in Downloads.)
  test::make_dirs(dir_ / "private");
  test::write_file(dir_ / "private/hidden.sh");
  ::chmod((dir_ / "private").c_str(), 0700);
  ASSERT_EQ(::rename((dir_ / "private").c_str(), (downloads_ + "/private").c_str()), 0);
  test::write_file(downloads_ + "/open.sh", "open");
  ASSERT_TRUE(wait_for_alerts(2)) << output();
  EXPECT_EQ(test::read_file(held_ + "/open.sh"), "open");
  // (Polling has no watch to fail; it says the listing failed.)
  const std::string cannot_read =
      std::string(test::kPollMonitor ? "Tovrel cannot read " : "Tovrel cannot watch ") +
      downloads_ + "/private: ";
  const std::string text = output();
  std::size_t times = 0;
  for (auto at = text.find(cannot_read); at != std::string::npos;
       at = text.find(cannot_read, at + 1)) {
    ++times;
  }
  EXPECT_EQ(times, 1u) << text;

  // A quarantine folder nobody may not write: one line for the file, which
  // stays, and the program goes on.
  ASSERT_EQ(::chown(held_.c_str(), 0, 0), 0);
  test::write_file(downloads_ + "/blocked.sh", "blocked");
  ASSERT_TRUE(wait_for_alerts(3)) << output();
  EXPECT_TRUE(said("Failed To Quarantined File [Errno 13] Permission denied: '" + downloads_ +
                   "/blocked.sh' -> '" + held_ + "/blocked.sh'"))
      << output();
  EXPECT_EQ(test::read_file(downloads_ + "/blocked.sh"), "blocked");
  test::write_file(downloads_ + "/notes.txt");
  ASSERT_TRUE(wait_for_alerts(4)) << output();
  EXPECT_TRUE(said("[ALERT] 'notes.txt' has been verified."));
  EXPECT_EQ(interrupt(), 0);
}

// A folder unpacked unreadable and opened up afterwards, as some archives do:
// what was made in it meanwhile is screened once it may be read.
TEST_F(BadInputAsRoot, AFolderOpenedUpAfterwardsIsScreened) {
  ASSERT_EQ(test::shell("chown -R nobody:nogroup " + test::shell_quoted(dir_.path())), 0);
  start_and_wait_until_watching(
      {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
  const std::string box = downloads_ + "/box";
  ASSERT_EQ(::mkdir(box.c_str(), 0300), 0);
  ASSERT_EQ(::chown(box.c_str(), 65534, 65534), 0);
  const std::string cannot =
      std::string(test::kPollMonitor ? "Tovrel cannot read " : "Tovrel cannot watch ") + box + ": ";
  ASSERT_TRUE(test::wait_until([&] { return said(cannot); })) << output();
  test::write_file(box + "/one.sh", "one");
  test::write_file(box + "/two.txt", "two");
  ASSERT_EQ(::chmod(box.c_str(), 0700), 0);
  ASSERT_TRUE(wait_for_alerts(2)) << output();
  EXPECT_EQ(test::read_file(held_ + "/one.sh"), "one");
  EXPECT_TRUE(said("[ALERT] 'two.txt' has been verified."));
  EXPECT_EQ(interrupt(), 0);
}

}  // namespace
}  // namespace tovrel
