// Held folders: what lies below the watched folder and the quarantine folder
// is reached through real folders only, whatever their paths lead to by then.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "core/filescanner.hpp"
#include "core_fakes.hpp"
#include "platform/beneath.hpp"
#include "support.hpp"
#include "watch/tree_index.hpp"

namespace tovrel {
namespace {

using platform::Folder;
using watch::TreeIndex;
namespace fs = std::filesystem;

// Takes down what a scan reports and which folders it watches.
class Record final : public watch::TreeObserver {
 public:
  bool watch(watch::TreeNode&, const std::string& path) override {
    watched.insert(path);
    return true;
  }
  void unwatch(watch::TreeNode&) override {}
  void listed_new(const std::string& path, bool, std::uint64_t) override { reported.insert(path); }
  std::unique_ptr<watch::TreeNode> moved_here(const std::string&,
                                              const platform::DirEntry&) override {
    return nullptr;
  }
  void unreadable(watch::TreeNode&, const std::string& path, int error) override {
    unreadable_errors.insert(path + " " + std::to_string(error));
  }

  std::set<std::string> watched;
  std::set<std::string> reported;
  std::set<std::string> unreadable_errors;
};

class BeneathAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_dirs(root_);
    test::make_dirs(outside_);
    test::write_file(outside_ + "/deploy.sh", "outside");
  }
  std::shared_ptr<const Folder> hold(const std::string& path) {
    auto folder = Folder::open(path);
    EXPECT_TRUE(folder) << path << ": " << std::strerror(folder.error());
    return folder ? *folder : nullptr;
  }
  // Replaces the folder at `path` by a link to the folder outside.
  void swap_for_link(const std::string& path) {
    fs::remove_all(path);
    fs::create_directory_symlink(outside_, path);
  }

  test::TempDir dir_;
  std::string root_ = dir_ / "Downloads";
  std::string outside_ = dir_ / "outside";
  std::string held_ = dir_ / "home/.tovrelquarantine";
};

// A report waits for a file in Downloads/a/d; meanwhile a folder on its way
// becomes a link to a folder outside that holds a file of that name. The
// file outside stays where it is, byte for byte, on one file system and
// across two; the report's file is gone, as it is.
TEST_F(BeneathAsRoot, AFileReachedThroughALinkNowIsGoneAndNothingOutsideIsTouched) {
  struct Case {
    const char* what;
    const char* swapped;
    bool across;
  };
  const Case cases[] = {{"the last folder", "/a/d", false},
                        {"a folder in the middle", "/a", false},
                        {"across file systems", "/a/d", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.across) {
      test::make_dirs(dir_ / "home");
      ASSERT_EQ(::mount("tmpfs", (dir_ / "home").c_str(), "tmpfs", 0, "size=4m"), 0)
          << "mounting a tmpfs needs root: " << std::strerror(errno);
    }
    test::make_dirs(root_ + "/a/d");
    test::write_file(root_ + "/a/d/deploy.sh", "inside");
    const platform::Place file{hold(root_), "a/d/deploy.sh"};
    swap_for_link(root_ + c.swapped);
    std::optional<Hold> told;
    test::ScreeningRig rig(held_);
    rig.screening.hold_into(file.path(), file, [&](const Hold& hold) { told = hold; });
    ASSERT_TRUE(test::wait_until([&] { return told.has_value(); }));
    EXPECT_FALSE(told->path);
    EXPECT_EQ(told->failure, "Failed To Quarantined File [Errno 2] No such file or directory: '" +
                                 file.path() + "' -> '" + held_ + "/deploy.sh'");
    EXPECT_EQ(test::read_file(outside_ + "/deploy.sh"), "outside");
    EXPECT_EQ(test::list_names(held_), std::vector<std::string>{});
    fs::remove(root_ + c.swapped);
    fs::remove_all(root_ + "/a");
    if (c.across) ::umount2((dir_ / "home").c_str(), MNT_DETACH);
  }
}

// A folder the index knows that is a link by the time it is read again is
// neither watched nor listed: nothing outside the root is reported.
TEST_F(BeneathAsRoot, AFolderSwappedForALinkIsNeitherWatchedNorListed) {
  test::make_dirs(root_ + "/a/d");
  Record observer;
  TreeIndex index(root_, observer);
  index.hold_root(hold(root_));
  index.scan(index.root(), TreeIndex::Scan::quiet);
  watch::TreeNode& a = *index.root().folder("a");
  for (const std::string swapped : {"/a", "/a/d"}) {
    SCOPED_TRACE(swapped);
    swap_for_link(root_ + swapped);
    observer.watched.clear();
    observer.reported.clear();
    observer.unreadable_errors.clear();
    index.scan(*a.folder("d"), TreeIndex::Scan::report_new, TreeIndex::Reread::subtree);
    EXPECT_EQ(observer.reported, std::set<std::string>{});
    // A link where a folder was: a loop of links, or not a folder, as the
    // system words it.
    EXPECT_TRUE(observer.unreadable_errors ==
                    std::set<std::string>{root_ + "/a/d " + std::to_string(ELOOP)} ||
                observer.unreadable_errors ==
                    std::set<std::string>{root_ + "/a/d " + std::to_string(ENOTDIR)})
        << testing::PrintToString(observer.unreadable_errors);
    fs::remove(root_ + swapped);
    test::make_dirs(root_ + "/a/d");
  }
}

// Downloads itself may be a link: it is followed once, when it is held, and
// what is read afterwards is the folder it led to then.
TEST_F(BeneathAsRoot, TheRootIsTheFolderItLedToWhenItWasHeld) {
  const std::string link = dir_ / "link";
  fs::create_directory_symlink(root_, link);
  Record observer;
  TreeIndex index(link, observer);
  index.hold_root(hold(link));
  fs::remove(link);
  fs::create_directory_symlink(outside_, link);
  test::write_file(root_ + "/mine.sh");
  index.scan(index.root(), TreeIndex::Scan::report_new);
  EXPECT_EQ(observer.reported, std::set<std::string>{link + "/mine.sh"});
}

// The quiet first scan cannot see what is made in a folder it has not
// reached yet: what was made or moved in since it began counts as new.
TEST_F(BeneathAsRoot, WhatIsMadeWhileTheFirstScanRunsIsNew) {
  test::make_dirs(root_ + "/old");
  test::write_file(root_ + "/old/before.sh");
  test::write_file(root_ + "/top-before.sh");
  Record observer;
  TreeIndex index(root_, observer);
  index.hold_root(hold(root_));
  const std::int64_t stamp = watch::quiet_stamp();
  // A file system stamps times with its clock's last tick: what is made once
  // that clock has moved past the stamp is newer than it.
  const std::string probe = dir_ / "probe";
  ASSERT_TRUE(test::wait_until([&] {
    test::write_file(probe);
    struct stat info {};
    return ::stat(probe.c_str(), &info) == 0 &&
           info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec >= stamp;
  }));
  test::write_file(root_ + "/old/during.sh");
  test::make_dirs(root_ + "/new/deeper");
  test::write_file(root_ + "/new/deeper/in-new.sh");
  index.quiet_since(stamp);
  index.scan(index.root(), TreeIndex::Scan::quiet);
  std::set<std::string> expected = {root_ + "/old/during.sh", root_ + "/new/deeper/in-new.sh"};
  // Folders are new by their birth time, which only some systems keep (the
  // build for other systems does without).
  if (!test::kPollMonitor) expected.insert({root_ + "/new", root_ + "/new/deeper"});
  EXPECT_EQ(observer.reported, expected);
}

}  // namespace
}  // namespace tovrel
