// What the alerts say, apart from the tools that show them: a burst's
// summary and the console's prefix.

#include <gtest/gtest.h>

#include "core/logger.hpp"
#include "core/notifier.hpp"
#include "core_fakes.hpp"
#include "support.hpp"

namespace tovrel {
namespace {

// A summary names what was held (the first few), and what the malware
// scanner found something in, and says how to act on it; verified files
// alone are only counted, without the held emoji.
TEST(AlertSummary, NamesTheHeldFilesAndSaysWhereToLook) {
  const auto tally = [](int held, int not_held, int verified, int other,
                        std::vector<std::string> held_names,
                        std::vector<std::string> not_held_names = {}) {
    return AlertTally{
        held, not_held, verified, other, 0, {}, std::move(held_names), std::move(not_held_names)};
  };
  const struct {
    AlertTally tally;
    const char* message;
  } cases[] = {
      {tally(2, 0, 29, 0, {"update-29.sh", "tool-37.run"}),
       "\xF0\x9F\x93\xACTovrel has held 2 files: update-29.sh, tool-37.run; and verified 29 "
       "files. 'tovrel list' shows them."},
      {tally(1, 0, 0, 0, {"a.sh"}),
       "\xF0\x9F\x93\xACTovrel has held 1 file: a.sh. 'tovrel list' shows it."},
      {tally(7, 0, 1, 0, {"1.sh", "2.sh", "3.sh", "4.sh", "5.sh"}),
       "\xF0\x9F\x93\xACTovrel has held 7 files: 1.sh, 2.sh, 3.sh, 4.sh, 5.sh and 2 others; and "
       "verified 1 file. 'tovrel list' shows them."},
      {tally(0, 0, 3, 0, {}), "Tovrel has verified 3 files."},
      {tally(0, 1, 1, 0, {}, {"x.sh"}),
       "Tovrel has verified 1 file.\n\xE2\x9A\xA0\xEF\xB8\x8FTovrel could not hold 1 file: "
       "x.sh. Do not open it before verifying it."},
      {tally(0, 0, 0, 2, {}), "2 other alerts."},
      {AlertTally{2, 0, 0, 0, 2, {"a.sh", "b.pdf"}, {"a.sh", "b.pdf"}, {}},
       "\xF0\x9F\x93\xACTovrel has held 2 files: a.sh, b.pdf. 'tovrel list' shows them.\n"
       "\xF0\x9F\xA6\xA0The malware scanner found something in 2 files: a.sh, b.pdf. Do not "
       "open them."},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_message(c.tally), c.message);
}

TEST(Logger, PrefixStandsBeforeTheFirstLineOnly) {
  test::RecordedConsole console;
  log_alerts(console, "first\nsecond\nthird");
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"[ALERT] first", "second", "third"}));
}

}  // namespace
}  // namespace tovrel
