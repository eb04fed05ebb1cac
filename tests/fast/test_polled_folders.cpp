// The fallback past the watch limit, stepped: the time is given, so each
// case says exactly when a pass is due and what it lists.

#include <gtest/gtest.h>

#include <vector>

#include "watch/polled_folders.hpp"

namespace tovrel::watch {
namespace {

using Clock = PolledFolders::Clock;
using std::chrono::milliseconds;

class Polled : public ::testing::Test {
 protected:
  PolledFolders polled;
  TreeNode a, b;
  const Clock::time_point t0 = Clock::now();
};

// The limit is said for the first folder it stops, not for each; the first
// folder starts the tick, and one that comes later waits for it.
TEST_F(Polled, TheLimitIsSaidOnceAndTheFirstFolderStartsTheTick) {
  EXPECT_FALSE(polled.due());
  EXPECT_TRUE(polled.add(&a, t0));
  EXPECT_FALSE(polled.add(&b, t0 + milliseconds(300)));
  EXPECT_EQ(polled.due(), t0 + PolledFolders::kInterval);
  EXPECT_TRUE(polled.take_pass(t0 + PolledFolders::kInterval - milliseconds(1)).empty());
  EXPECT_EQ(polled.take_pass(t0 + PolledFolders::kInterval).size(), 2u);

  // Watched at last, both: nothing to wait for, and the limit was said.
  polled.erase(&a);
  polled.erase(&b);
  EXPECT_FALSE(polled.due());
  EXPECT_FALSE(polled.add(&a, t0 + std::chrono::seconds(5)));
  EXPECT_EQ(polled.due(), t0 + std::chrono::seconds(5) + PolledFolders::kInterval);
}

// A quick pass keeps the tick; a slow one stretches it so that polling takes
// a tenth of the time at most, and a quick one after it shrinks it back.
TEST_F(Polled, ASlowPassStretchesTheTickToTenTimesItsCost) {
  polled.add(&a, t0);
  const struct {
    milliseconds cost;
    Clock::duration next_in;
  } passes[] = {
      {milliseconds(20), PolledFolders::kInterval},
      {milliseconds(300), milliseconds(3000)},
      {milliseconds(100), PolledFolders::kInterval},
  };
  Clock::time_point began = t0 + PolledFolders::kInterval;
  for (const auto& pass : passes) {
    SCOPED_TRACE(pass.cost.count());
    ASSERT_EQ(polled.take_pass(began), std::vector<TreeNode*>{&a});
    polled.passed(began, began + pass.cost);
    EXPECT_EQ(polled.due(), began + pass.cost + pass.next_in);
    began = *polled.due();
  }
}

}  // namespace
}  // namespace tovrel::watch
