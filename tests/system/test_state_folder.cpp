// The state folder as input: the record and the release tickets may be
// damaged, huge, or not files at all. Each gets one clear line, never an
// abort or a hang, and the guard goes on holding.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "core/record.hpp"
#include "held_lines.hpp"
#include "program_fixture.hpp"
#include "support.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using test::Tovrel;

// Each test builds the state folder by hand, runs the real program against it and removes it
// again, so that cases in one loop can share the same paths.
class StateFolder : public Tovrel {
 protected:
  // Runs one command to its end. HOME is the test's own home, so the command reads the state
  // folder built below it and not the one of whoever runs the tests.
  test::Ran tovrel(const std::vector<std::string>& args) const {
    return test::run_tovrel(args, {{"HOME", home_}, {"PATH", dir_ / "bin"}}, 10s);
  }
  // A record line as the guard writes it, of `name` held from Downloads
  // (the held file as it is now).
  std::string good_line(const std::string& name) const {
    RecordEntry entry;
    entry.time = "2026-12-15T13:00:00Z";
    entry.name = name;
    entry.path = downloads_ + "/" + name;
    // The four bytes of "held", which the tests write as the content of a.sh.
    entry.size = 4;
    entry.sha256 = "-";
    // Taken from the held file at this moment, so the file must be written before this is called:
    // the tests create a.sh first and the record after it.
    entry.file = test::file_in(held_, name);
    return record_line(entry) + "\n";
  }

  // Members are initialised in the order they are declared, and the two below are built from this
  // one, so it has to stay first.
  std::string state_ = home_ + "/.local/state/tovrel";
  std::string record_ = state_ + "/holds";
  std::string tickets_ = state_ + "/releases";
};

TEST_F(StateFolder, WhatListAndReleaseReadIsCheckedAndSaid) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string says;      // on standard error, in one line
    bool knows_a = false;  // the record still says where a.sh came from
  };
  // Lines are counted from 1, and the bad line is the first of the record.
  const std::string damaged =
      "tovrel: line 1 of " + record_ + " is damaged or was edited by hand; it is skipped\n";
  const std::string not_a_file = "tovrel: the record " + record_ +
                                 " cannot be read: it is not a regular file; what it says "
                                 "of the held files is not shown\n";
  const Case cases[] = {
      {"a size too large for any number",
       [&] {
         // 64 bits end near 1.8e19, far below this size. The good line after it shows that one bad
         // line does not cost the rest of the record.
         test::write_file(record_,
                          "held\t2026-12-15T13:00:00Z\tb.sh\t/x/b.sh\t"
                          "99999999999999999999999\t-\t\n" +
                              good_line("a.sh"));
       },
       damaged, true},
      {"a time of control bytes, a name that is a line end, a line cut short",
       [&] {
         test::write_file(record_, "held\t%00%01%02\t%0A\t%0D\t1\t-\t\n" + good_line("a.sh") +
                                       "held\t2026-12-15T13:00:00Z\ta.sh");
       },
       "tovrel: lines 1 and 3 of " + record_ +
           " are damaged or were edited by hand; they are skipped\n",
       true},
      {"a hundred thousand damaged lines",
       [&] {
         // The message names five lines and counts the others: 100000 - 5 = 99995. The good line
         // comes last, so a.sh's origin is known only if reading goes on to the end.
         std::ofstream out(record_);
         for (int i = 0; i < 100000; ++i) out << "held\tnonsense\n";
         out << good_line("a.sh");
       },
       "tovrel: lines 1, 2, 3, 4, 5 and 99995 more of " + record_ +
           " are damaged or were edited by hand; they are skipped\n",
       true},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(record_.c_str(), 0600), 0); }, not_a_file},
      {"a link to a file elsewhere",
       [&] {
         // The file behind the link holds a good line, so an origin shown for a.sh would mean that
         // the link was followed.
         test::write_file(dir_ / "elsewhere", good_line("a.sh"));
         ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), record_.c_str()), 0);
       },
       not_a_file},
      {"a folder", [&] { test::make_dirs(record_); }, not_a_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::make_dirs(state_);
    test::make_dirs(held_);
    test::write_file(held_ + "/a.sh", "held");
    c.arrange();
    ASSERT_TRUE(test::settle_unleased(held_ + "/a.sh"));
    const auto listed = tovrel({"list", "--long"});
    // A bad record is told on standard error but is no failure of the listing.
    EXPECT_EQ(listed.status, 0);
    // Compared whole, so a second line or a repeated one fails the case too.
    EXPECT_EQ(listed.err, c.says);
    EXPECT_EQ(listed.out.find("from    " + downloads_ + "/a.sh") != std::string::npos, c.knows_a)
        << listed.out;
    // a.sh is listed first in every case, also where the record cannot be read, and the b.sh of a
    // damaged line does not come before it.
    const auto json = tovrel({"list", "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_TRUE(json.out.starts_with("[\n  {\"name\": \"a.sh\"")) << json.out;
    const auto released = tovrel({"release", "a.sh"});
    // Without a recorded origin there is nowhere to put the file back, so the release fails.
    EXPECT_EQ(released.status, c.knows_a ? 0 : 1) << released.err;
    if (c.knows_a) {
      EXPECT_EQ(test::read_file(downloads_ + "/a.sh"), "held");
    }
    test::shell("rm -rf " + test::shell_quoted(home_ + "/.local") + " " +
                test::shell_quoted(held_) + " " + test::shell_quoted(downloads_) + "/*");
  }
}

// A release leaves a ticket, so that a guard that runs lets the file
// through: where none can be left, nothing is released.
TEST_F(StateFolder, WithoutAPlaceForItsTicketNothingIsReleased) {
  // Each of these takes the place where the tickets' folder belongs. The link's target is not made
  // in this test.
  const struct {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      {"a file", [&] { test::write_file(tickets_, "junk"); }},
      {"a link", [&] { ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), tickets_.c_str()), 0); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(tickets_.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::make_dirs(state_);
    test::make_dirs(held_);
    test::write_file(held_ + "/a.sh", "held");
    // The record is good, so the release has an origin to go by and only the ticket can stop it.
    test::write_file(record_, good_line("a.sh"));
    c.arrange();
    ASSERT_TRUE(test::settle_unleased(held_ + "/a.sh"));
    const auto released = tovrel({"release", "a.sh"});
    EXPECT_EQ(released.status, 1);
    EXPECT_TRUE(
        released.err.starts_with("tovrel: the release ticket cannot be left in " + tickets_ + ": "))
        << released.err;
    // Between the opening and this part stands the reason, which may differ from case to case, so
    // only the two ends are compared.
    EXPECT_NE(released.err.find("; nothing was moved. "), std::string::npos) << released.err;
    EXPECT_EQ(test::split_lines(released.err).size(), 1u) << released.err;
    // The file must be whole where it was and absent from Downloads, so a half-done move fails
    // here.
    EXPECT_EQ(test::read_file(held_ + "/a.sh"), "held");
    EXPECT_FALSE(test::entry_exists(downloads_ + "/a.sh"));
    test::shell("rm -rf " + test::shell_quoted(home_ + "/.local") + " " +
                test::shell_quoted(held_));
  }
}

// Whatever is in the state folder, files are held, and the guard stops at
// once when asked.
TEST_F(StateFolder, TheGuardGoesOnWhateverItsStateFolderHolds) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string says;  // the line after the held alert, if any
  };
  const std::string not_recorded =
      "Tovrel could not record the hold of 'x.sh': [Errno 22] "
      "Invalid argument: '" +
      record_ + "' (it is not a regular file)";
  const Case cases[] = {
      {"a ticket whose numbers are too large",
       [&] {
         // Both numbers are beyond 64 bits. An empty `says`, as here, means that the test waits
         // for no line beyond the hold itself.
         test::write_file(tickets_ + "/1-1", "x.sh\t99999999999999999999999\t" +
                                                 std::string(64, 'a') +
                                                 "\t0\t0\t99999999999999999999999\n");
       },
       ""},
      {"a FIFO among the tickets",
       [&] { ASSERT_EQ(::mkfifo((tickets_ + "/1-2").c_str(), 0600), 0); }, ""},
      {"the record a FIFO", [&] { ASSERT_EQ(::mkfifo(record_.c_str(), 0600), 0); }, not_recorded},
      {"the record a link",
       [&] { ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), record_.c_str()), 0); },
       not_recorded},
      {"the tickets' folder a link to a folder of other files",
       [&] {
         test::make_dirs(dir_ / "documents");
         test::write_file(dir_ / "documents/thesis.txt", "precious");
         test::write_file(dir_ / "documents/1-1", "not a ticket either");
         // The loop has already made this a real folder, and a link cannot take a name in use.
         test::shell("rm -rf " + test::shell_quoted(tickets_));
         ASSERT_EQ(::symlink((dir_ / "documents").c_str(), tickets_.c_str()), 0);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Makes the state folder too, in which the record cases put their FIFO or link.
    test::make_dirs(tickets_);
    c.arrange();
    // Started after the arranging, so the guard meets the odd entry from its first moment.
    start_and_wait_until_watching();
    test::write_file(downloads_ + "/x.sh", "x");
    ASSERT_TRUE(test::wait_until([&] { return test::entry_exists(held_ + "/x.sh"); }));
    if (!c.says.empty()) {
      ASSERT_TRUE(program_->wait_for_line(c.says));
    }
    // A plain open of a FIFO for reading waits for a writer, and none comes here; a guard stuck in
    // one would not end.
    EXPECT_EQ(interrupt(), 0) << program_->errors();
    // The record's link points here, at nothing; a file here would mean that the guard wrote
    // through the link.
    EXPECT_FALSE(test::entry_exists(dir_ / "elsewhere"));
    // Only the last case makes this folder. One of its files is named like a ticket, and both must
    // outlive the guard.
    if (test::entry_exists(dir_ / "documents")) {
      EXPECT_EQ(test::list_names(dir_ / "documents"),
                (std::vector<std::string>{"1-1", "thesis.txt"}));
    }
    test::shell("rm -rf " + test::shell_quoted(home_ + "/.local") + " " +
                test::shell_quoted(held_));
  }
}

}  // namespace
}  // namespace tovrel
