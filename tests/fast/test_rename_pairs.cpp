// The pairing of a rename's two halves, stepped: the time is given, so each
// case says exactly when a half still pairs and when it was a move out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "watch/rename_pairs.hpp"

namespace tovrel::watch {
namespace {

using Clock = RenamePairs::Clock;
using std::chrono::milliseconds;

RenamePairs::Half half(const std::string& path, Clock::time_point seen, std::uint64_t inode = 0,
                       bool is_dir = false) {
  RenamePairs::Half made;
  if (inode != 0) {
    made.node = std::make_unique<TreeNode>();
    made.node->inode = inode;
    made.node->is_dir = is_dir;
  }
  made.path = path;
  made.is_dir = is_dir;
  made.seen = seen;
  return made;
}

class Pairs : public ::testing::Test {
 protected:
  std::vector<std::string> out;  // the paths of halves that never paired
  const RenamePairs::Unpaired unpaired = [this](RenamePairs::Half& h) { out.push_back(h.path); };
  RenamePairs pairs;
  const Clock::time_point t0 = Clock::now();
};

// The second half within the window pairs; a half left alone is a move out
// exactly when its window closes, not before.
TEST_F(Pairs, AHalfPairsWithinItsWindowAndIsAMoveOutOnceItCloses) {
  pairs.first(7, half("a.part", t0, 11), unpaired);
  pairs.first(8, half("gone.txt", t0 + milliseconds(5), 12), unpaired);
  EXPECT_EQ(pairs.due(), t0 + RenamePairs::kWindow);

  auto paired = pairs.second(7);
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->path, "a.part");
  EXPECT_EQ(paired->node->inode, 11u);
  EXPECT_FALSE(pairs.second(7));  // a cookie pairs once

  pairs.expire(t0 + milliseconds(24), unpaired);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(pairs.due(), t0 + milliseconds(5) + RenamePairs::kWindow);
  pairs.expire(t0 + milliseconds(25), unpaired);
  EXPECT_EQ(out, std::vector<std::string>{"gone.txt"});
  EXPECT_TRUE(pairs.empty());
  EXPECT_FALSE(pairs.due());
}

// A cookie seen again before its second half came: the earlier half was a
// move out (its second half was lost), the later one waits.
TEST_F(Pairs, ACookieSeenAgainUnpairsTheEarlierHalf) {
  pairs.first(3, half("first", t0, 1), unpaired);
  pairs.first(3, half("second", t0, 2), unpaired);
  EXPECT_EQ(out, std::vector<std::string>{"first"});
  EXPECT_EQ(pairs.second(3)->path, "second");
}

// A listing that finds a moved entry in a folder not yet watched claims its
// half by inode, of the same kind only; a half the index held nothing of
// cannot be claimed.
TEST_F(Pairs, AListingClaimsAWaitingHalfByInodeAndKind) {
  pairs.first(1, half("file", t0, 40, false), unpaired);
  pairs.first(2, half("folder", t0, 41, true), unpaired);
  pairs.first(3, half("unknown", t0), unpaired);
  EXPECT_FALSE(pairs.take_by_inode(40, true));
  EXPECT_FALSE(pairs.take_by_inode(0, false));
  EXPECT_EQ(pairs.take_by_inode(41, true)->path, "folder");
  EXPECT_EQ(pairs.take_by_inode(40, false)->path, "file");
  EXPECT_FALSE(pairs.take_by_inode(40, false));
  pairs.expire_all(unpaired);
  EXPECT_EQ(out, std::vector<std::string>{"unknown"});
}

}  // namespace
}  // namespace tovrel::watch
