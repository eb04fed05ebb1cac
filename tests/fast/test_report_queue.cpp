#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "watch/report_queue.hpp"

namespace tovrel::watch {
namespace {

class Writer final : public EventHandler {
 public:
  void on_created(const std::string& path, bool) override { said.push_back("+" + path); }
  void on_moved(const std::string& from, const std::string& to, bool) override {
    said.push_back(from + ">" + to);
  }
  void on_deleted(const std::string& path, bool) override { said.push_back("-" + path); }
  std::vector<std::string> said;
};

// What one read of the kernel's queue brought is handed out only once the
// folders it made have been listed, and what a folder held comes right after
// the folder, before what was made after it.
TEST(ReportQueue, AFoldersContentsComeRightAfterItAndNothingHeldGoesOutEarly) {
  ReportQueue queue;
  Writer writer;
  queue.created("before.txt", false);
  queue.created("old.txt", false);
  queue.hold();
  const ReportQueue::Position made = queue.created("d", true);
  queue.created("after.txt", false);
  queue.deliver_queued(writer);
  EXPECT_EQ(writer.said, (std::vector<std::string>{"+before.txt", "+old.txt"}));

  queue.anchor(made);
  queue.created("d/x.sh", false);
  queue.moved("elsewhere.txt", "d/came.txt", false);  // its own report was handed out
  queue.created("d/y.sh", false);
  queue.anchor(std::nullopt);
  queue.created("last.txt", false);
  queue.deliver_queued(writer);
  EXPECT_EQ(writer.said.size(), 2u);

  queue.release();
  queue.deliver_queued(writer);
  EXPECT_EQ(writer.said, (std::vector<std::string>{"+before.txt", "+old.txt", "+d", "+d/x.sh",
                                                   "elsewhere.txt>d/came.txt", "+d/y.sh",
                                                   "+after.txt", "+last.txt"}));
}

// An entry that left is known gone only later (a rename whose other half
// never came): what took its name meanwhile stays, and comes after it.
TEST(ReportQueue, ALateDeletionStandsWhereTheEntryLeft) {
  ReportQueue queue;
  Writer writer;
  queue.created("before.txt", false);
  const ReportQueue::Position left = queue.last_position();
  queue.created("tools/setup.sh", false);  // a newcomer of that name
  queue.deleted("tools/setup.sh", false, left);
  queue.deliver_queued(writer);
  EXPECT_EQ(writer.said,
            (std::vector<std::string>{"+before.txt", "-tools/setup.sh", "+tools/setup.sh"}));
}

// A report still queued is mended where it stands: a move joins it, and a
// deletion takes it and what was reported below a folder.
TEST(ReportQueue, QueuedReportsAreMendedInPlace) {
  ReportQueue queue;
  Writer writer;
  queue.created("a.part", false);
  queue.created("d", true);
  queue.created("d/x.sh", false);
  queue.created("b.txt", false);
  queue.moved("a.part", "a.sh", false);
  queue.moved("d", "e", true);
  queue.created("gone.sh", false);
  queue.deleted("gone.sh", false);
  queue.deliver_queued(writer);
  EXPECT_EQ(writer.said,
            (std::vector<std::string>{"+a.sh", "+e", "+e/x.sh", "+b.txt", "-gone.sh"}));
}

// A listing of a new folder fell between a move into it and the news of the
// move: what it reported of the entry becomes the move, unless the entry's
// own report still waits, which the move then joins; what the entry holds
// that is new keeps its report.
TEST(ReportQueue, AnEntryListedBeforeItsMoveWasToldIsMoved) {
  struct Case {
    bool old_report_waits;
    std::vector<std::string> said;
  };
  for (const Case& c : {
           Case{false, {"+new", "old>new/old", "+new/old/n.sh", "+late.txt"}},
           Case{true, {"+new/old", "+new", "+new/old/n.sh", "+late.txt"}},
       }) {
    ReportQueue queue;
    Writer writer;
    if (c.old_report_waits) queue.created("old", true);
    const ReportQueue::Position made = queue.created("new", true);
    queue.anchor(made);
    queue.created("new/old", true);
    queue.created("new/old/f.txt", false);
    queue.created("new/old/n.sh", false);
    queue.anchor(std::nullopt);
    queue.created("late.txt", false);
    queue.listed_before_moved("old", "new/old", true, {"f.txt"});
    queue.deliver_queued(writer);
    EXPECT_EQ(writer.said, c.said) << c.old_report_waits;
  }
}

// With the listing's report handed out already, the old name's report goes.
TEST(ReportQueue, AnEntryListedBeforeItsMoveWithNoReportLeftKeepsOnlyItsNewName) {
  ReportQueue queue;
  Writer writer;
  queue.created("a.txt", false);
  queue.created("b.txt", false);
  queue.listed_before_moved("a.txt", "d/a.txt", false, {});
  queue.deliver_queued(writer);
  EXPECT_EQ(writer.said, (std::vector<std::string>{"+b.txt"}));
}

}  // namespace
}  // namespace tovrel::watch
