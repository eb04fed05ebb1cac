/*
 * Runs the screening's quarantine() on real files in a temporary folder and checks three things
 * after each call: the path it returns, what is left on disk at both ends, and the lines it
 * printed. Plain tests keep the download folder and the held folder on one file system. The root
 * tests mount a tmpfs over the held folder's parent, so that the same call has to cross file
 * systems. That mount must come before anything is held, since it hides whatever already lies
 * beneath it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/filescanner.hpp"
#include "core_fakes.hpp"
#include "support.hpp"

namespace tovrel {
namespace {

using test::entry_exists;
using test::read_file;
using test::write_file;

class Quarantine : public ::testing::Test {
 protected:
  // Holds the file with a screening of its own (one per hold, as the lines
  // of each are looked at alone), and keeps what it said.
  std::optional<std::string> hold(const std::string& file) {
    test::ScreeningRig rig(held_dir_);
    auto held = rig.screening.quarantine(file);
    // Replaced by each hold, not added to: a check of output_ after several holds sees the lines
    // of the last one alone.
    output_ = rig.console.lines();
    return held;
  }
  // Puts a small tmpfs where the held files go, so that moves cross file systems.
  void mount_held_dir_elsewhere(const std::string& size = "4m") {
    // The mount point has to exist first. Only the parent is made, so on the fresh tmpfs the hold
    // itself must create .hidden/held.
    test::make_dirs(held_parent_);
    ASSERT_EQ(::mount("tmpfs", held_parent_.c_str(), "tmpfs", 0, ("size=" + size).c_str()), 0)
        << "mounting a tmpfs needs root: " << std::strerror(errno);
  }

  // Declared first because members are initialised in order of declaration and the paths below are
  // built from it.
  test::TempDir dir_;
  std::string downloads_ = dir_ / "Downloads";
  std::string held_parent_ = dir_ / "home";
  std::string held_dir_ = dir_ / "home/.hidden/held";
  std::vector<std::string> output_;
};

TEST_F(Quarantine, MovesUnderTheBaseNameAndCreatesTheFolder) {
  test::make_dirs(downloads_ + "/sub/deeper");
  write_file(downloads_ + "/sub/deeper/setup.sh", "#!/bin/sh\necho hi\n");
  auto held = hold(downloads_ + "/sub/deeper/setup.sh");
  // An empty optional is unequal to any path, so a failed hold stops the test here, before *held
  // is read.
  ASSERT_EQ(held, held_dir_ + "/setup.sh");
  EXPECT_EQ(read_file(*held), "#!/bin/sh\necho hi\n");
  EXPECT_FALSE(entry_exists(downloads_ + "/sub/deeper/setup.sh"));
  EXPECT_TRUE(output_.empty());
}

// What is held cannot be run from the quarantine folder, and nobody but its
// owner sees into it: made so, or made so at its first use by this guard.
TEST_F(Quarantine, AHeldFileCannotBeRunFromAFolderOfItsOwnersAlone) {
  // lstat looks at a link itself, not at its target. The mask 07777 keeps the setuid, setgid and
  // sticky bits along with the nine permission bits, so a leftover setuid bit would show.
  const auto mode_of = [](const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  test::make_dirs(downloads_);
  write_file(downloads_ + "/setup.sh", "#!/bin/sh\necho hi\n");
  ASSERT_EQ(::chmod((downloads_ + "/setup.sh").c_str(), 04755), 0);
  ASSERT_EQ(hold(downloads_ + "/setup.sh"), held_dir_ + "/setup.sh");
  // From 04755 the setuid bit and the three execute bits go, and the read and write bits stay:
  // 0644. In the same way 0700 becomes 0600 below.
  EXPECT_EQ(mode_of(held_dir_ + "/setup.sh"), 0644u);
  EXPECT_EQ(mode_of(held_dir_), 0700u);

  ASSERT_EQ(::chmod(held_dir_.c_str(), 0755), 0);  // as an earlier version made it
  write_file(downloads_ + "/tool.run", "x");
  ASSERT_EQ(::chmod((downloads_ + "/tool.run").c_str(), 0700), 0);
  // The target is relative. Once tool.run has moved, the link dangles in the download folder, and
  // after its own move it names the held tool.run beside it. Holding it must therefore work on the
  // link and not on what it leads to.
  ASSERT_EQ(::symlink("tool.run", (downloads_ + "/link.run").c_str()), 0);
  ASSERT_EQ(hold(downloads_ + "/tool.run"), held_dir_ + "/tool.run");
  ASSERT_EQ(hold(downloads_ + "/link.run"), held_dir_ + "/link.run");
  EXPECT_EQ(mode_of(held_dir_ + "/tool.run"), 0600u);
  EXPECT_EQ(mode_of(held_dir_), 0700u);
  EXPECT_TRUE(output_.empty()) << testing::PrintToString(output_);
}

TEST_F(Quarantine, ACollisionKeepsEveryHeldFile) {
  test::make_dirs(downloads_);
  // The same name is held three times. The number goes before the extension, and files already
  // held keep their names, so the order of arrival can be read from the contents.
  for (const char* content : {"first", "second", "third"}) {
    write_file(downloads_ + "/setup.sh", content);
    ASSERT_TRUE(hold(downloads_ + "/setup.sh"));
  }
  // The names are expected in byte order: a space (0x20) sorts before a dot (0x2E), which puts
  // "setup (1).sh" ahead of "setup.sh".
  EXPECT_EQ(test::list_names(held_dir_),
            (std::vector<std::string>{"setup (1).sh", "setup (2).sh", "setup.sh"}));
  EXPECT_EQ(read_file(held_dir_ + "/setup.sh"), "first");
  EXPECT_EQ(read_file(held_dir_ + "/setup (1).sh"), "second");
  EXPECT_EQ(read_file(held_dir_ + "/setup (2).sh"), "third");
}

// Whatever is in the way under the name (a folder, a link, a FIFO) is kept,
// and the newcomer takes the next free name.
TEST_F(Quarantine, AnythingInTheWayIsKeptAndTheNextNameTaken) {
  test::make_dirs(downloads_);
  test::make_dirs(held_dir_ + "/setup.sh");
  // This link leads nowhere, so a check that followed links would take the name for free.
  ASSERT_EQ(::symlink("nowhere", (held_dir_ + "/setup (1).sh").c_str()), 0);
  ASSERT_EQ(::mkfifo((held_dir_ + "/setup (2).sh").c_str(), 0644), 0);
  write_file(downloads_ + "/setup.sh", "new");
  // The plain name, (1) and (2) are all taken, each by another kind of entry, which leaves (3).
  EXPECT_EQ(hold(downloads_ + "/setup.sh"), held_dir_ + "/setup (3).sh");
  EXPECT_EQ(read_file(held_dir_ + "/setup (3).sh"), "new");
  EXPECT_TRUE(std::filesystem::is_directory(held_dir_ + "/setup.sh"));
  EXPECT_TRUE(output_.empty());
}

// Two files held at once into a folder that neither found there: both get
// in, neither is told the folder could not be made.
TEST_F(Quarantine, TheFolderMadeByAnotherMeanwhileIsUsed) {
  test::make_dirs(downloads_);
  // Which thread makes the folder first is up to the scheduler, so the race is run many times,
  // each round starting with the whole home folder removed.
  for (int round = 0; round < 20; ++round) {
    std::filesystem::remove_all(dir_ / "home");
    write_file(downloads_ + "/a.sh", "a");
    write_file(downloads_ + "/b.sh", "b");
    std::optional<std::string> first;
    std::optional<std::string> second;
    test::ScreeningRig rig(held_dir_);
    std::thread other([&] { second = rig.screening.quarantine(downloads_ + "/b.sh"); });
    first = rig.screening.quarantine(downloads_ + "/a.sh");
    // The other thread writes second, so it may be read only after the join. The join also comes
    // before the assertions because a failed one returns at once, and destroying a thread not yet
    // joined ends the program.
    other.join();
    ASSERT_EQ(first, held_dir_ + "/a.sh") << "round " << round;
    ASSERT_EQ(second, held_dir_ + "/b.sh") << "round " << round;
  }
}

TEST_F(Quarantine, AFileGoneBeforeTheMoveIsReported) {
  test::make_dirs(downloads_);
  EXPECT_EQ(hold(downloads_ + "/gone.sh"), std::nullopt);
  // A missing source has an opening of its own, unlike the setup errors in the tests below, and
  // the line names both the source and the target it would have had.
  EXPECT_EQ(output_, (std::vector<std::string>{
                         "Failed To Quarantined File [Errno 2] No such file or directory: '" +
                         downloads_ + "/gone.sh' -> '" + held_dir_ + "/gone.sh'"}));
}

TEST_F(Quarantine, AHeldFolderThatIsAFileIsASetupError) {
  test::make_dirs(downloads_);
  test::make_dirs(held_parent_ + "/.hidden");
  // Here the last part of the path is a regular file and its parent is sound. The error then names
  // the move, source and target, where the next test's error names the folder alone.
  write_file(held_dir_, "in the way");
  write_file(downloads_ + "/setup.sh");
  EXPECT_EQ(hold(downloads_ + "/setup.sh"), std::nullopt);
  EXPECT_EQ(output_, (std::vector<std::string>{
                         "Unexpected Error During Quarantine Setup: [Errno 20] Not a directory: '" +
                         downloads_ + "/setup.sh' -> '" + held_dir_ + "/setup.sh'"}));
  EXPECT_TRUE(entry_exists(downloads_ + "/setup.sh"));
  EXPECT_EQ(read_file(held_dir_), "in the way");
}

TEST_F(Quarantine, AHeldFolderThatCannotBeMadeIsASetupError) {
  test::make_dirs(downloads_);
  test::make_dirs(held_parent_);
  // With a file in place of .hidden, nothing can be created below it, so making the held folder
  // fails with errno 20 (ENOTDIR).
  write_file(held_parent_ + "/.hidden", "a file where a folder should be");
  write_file(downloads_ + "/setup.sh");
  EXPECT_EQ(hold(downloads_ + "/setup.sh"), std::nullopt);
  EXPECT_EQ(output_, (std::vector<std::string>{
                         "Unexpected Error During Quarantine Setup: [Errno 20] Not a directory: '" +
                         held_dir_ + "'"}));
  EXPECT_TRUE(entry_exists(downloads_ + "/setup.sh"));
}

// The tests of Quarantine that only root can run: they mount a file system of
// their own or act as another user.
class QuarantineAsRoot : public Quarantine {};

TEST_F(QuarantineAsRoot, AcrossFileSystemsAFileKeepsContentsAndTimesButCannotBeRun) {
  mount_held_dir_elsewhere();
  test::make_dirs(downloads_);
  const std::string file = downloads_ + "/tool.bin";
  std::string content(300000, 'x');
  // Every seventh byte becomes the low byte of its index, for example 3 at index 259 (259 - 256).
  // The content thus holds zero bytes and varies along its length, so a copy that stops at a zero
  // or loses a piece compares unequal.
  for (std::size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>(i);
  write_file(file, content);
  ::chmod(file.c_str(), 0751);
  // utimensat takes the access time first and the modification time second. They are set after the
  // write, which would otherwise renew the modification time.
  const timespec times[2] = {{1000000000, 5}, {1200000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  auto held = hold(file);
  ASSERT_EQ(held, held_dir_ + "/tool.bin") << testing::PrintToString(output_);
  struct stat info {};
  ASSERT_EQ(::stat(held->c_str(), &info), 0);  // before a read can touch the access time
  EXPECT_FALSE(entry_exists(file));
  EXPECT_EQ(read_file(*held), content);
  // 0751 without its execute bits is 0640.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(info.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(info.st_atim.tv_sec, 1000000000);

  // A name already taken must be respected on the other file system too: the second file gets a
  // number and the first keeps its contents.
  write_file(file, "again");
  EXPECT_EQ(hold(file), held_dir_ + "/tool (1).bin");
  EXPECT_EQ(read_file(held_dir_ + "/tool.bin"), content);
}

TEST_F(QuarantineAsRoot, AFileStillBeingWrittenIsHeldWhole) {
  test::make_dirs(downloads_);
  // On one file system a rename keeps the same inode, so the writer's open descriptor goes on
  // filling the held file. Across file systems the bytes must be copied, so the copy has to wait
  // for the writer to close.
  for (bool across : {false, true}) {
    SCOPED_TRACE(across ? "across file systems" : "on one file system");
    if (across) mount_held_dir_elsewhere();
    const std::string file = downloads_ + "/stream.run";
    int writer = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "first half|", 11), 11);
    std::optional<std::string> held;
    std::atomic<bool> started{false};
    test::ScreeningRig rig(held_dir_);
    std::thread mover([&] {
      started = true;
      held = rig.screening.quarantine(file);
    });
    // The flag is set just before quarantine() is called, so it shows that the thread runs, not
    // that the move has begun.
    ASSERT_TRUE(test::wait_until([&] { return started.load(); }));
    if (across) {
      // No copy is taken while the writer has the file open.
      EXPECT_FALSE(test::wait_until([&] { return entry_exists(held_dir_ + "/stream.run"); },
                                    std::chrono::milliseconds(200)));
    }
    ASSERT_EQ(::write(writer, "second half", 11), 11);
    // In the pass across file systems, this close is what lets the copy go ahead; the join that
    // follows would wait for it.
    ASSERT_EQ(::close(writer), 0);
    mover.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(read_file(*held), "first half|second half");
    EXPECT_FALSE(entry_exists(file));
    ::umount2(held_parent_.c_str(), MNT_DETACH);
    // In the first pass nothing is mounted, so the unmount fails and its result is ignored.
    // Removing the folder gives the second pass an empty place to mount on and frees the name
    // stream.run.
    test::shell("rm -rf " + test::shell_quoted(held_parent_));
  }
}

TEST_F(QuarantineAsRoot, AcrossFileSystemsALinkMovesAsALink) {
  mount_held_dir_elsewhere();
  test::make_dirs(downloads_);
  write_file(dir_ / "target.txt", "outside");
  ASSERT_EQ(::symlink((dir_ / "target.txt").c_str(), (downloads_ + "/link.sh").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere/at/all", (downloads_ + "/dangling.sh").c_str()), 0);
  ASSERT_TRUE(hold(downloads_ + "/link.sh"));
  ASSERT_TRUE(hold(downloads_ + "/dangling.sh"));
  // readlink writes no terminating zero. The zeroed buffer, with its last byte held back from the
  // call, supplies one.
  char target[256] = {};
  ASSERT_GT(::readlink((held_dir_ + "/link.sh").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), dir_ / "target.txt");
  EXPECT_EQ(read_file(dir_ / "target.txt"), "outside");
  EXPECT_FALSE(entry_exists(downloads_ + "/link.sh"));
  EXPECT_TRUE(entry_exists(held_dir_ + "/dangling.sh"));
}

TEST_F(QuarantineAsRoot, AcrossFileSystemsAFifoIsRefusedWithoutOpeningIt) {
  mount_held_dir_elsewhere();
  test::make_dirs(downloads_);
  const std::string fifo = downloads_ + "/pipe.sh";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(hold(fifo), std::nullopt);  // returns at all: nothing opened the FIFO
  ASSERT_EQ(output_.size(), 1u);
  // Errno 18 is EXDEV, the error rename gives between two file systems. Opening a FIFO to read
  // would instead block until a writer came.
  EXPECT_TRUE(output_[0].starts_with("Unexpected Error During Quarantine Setup: [Errno 18]"))
      << output_[0];
  EXPECT_TRUE(entry_exists(fifo));
  EXPECT_TRUE(test::list_names(held_dir_).empty());
}

TEST_F(QuarantineAsRoot, AcrossFileSystemsAFullDiskLeavesNoPartialCopy) {
  mount_held_dir_elsewhere("64k");
  test::make_dirs(downloads_);
  const std::string file = downloads_ + "/big.run";
  // 1 << 20 is 1048576 bytes, sixteen times the 64k of the tmpfs, so the copy must run out of
  // space (errno 28, ENOSPC) partway.
  write_file(file, std::string(1 << 20, 'b'));
  EXPECT_EQ(hold(file), std::nullopt);
  ASSERT_EQ(output_.size(), 1u);
  EXPECT_TRUE(output_[0].starts_with("Unexpected Error During Quarantine Setup: [Errno 28]"))
      << output_[0];
  // The source may be removed only after a complete copy, so here it must still have its full
  // size.
  EXPECT_EQ(read_file(file).size(), 1u << 20);
  EXPECT_TRUE(test::list_names(held_dir_).empty());
}

// A quarantine folder on a file system mounted read-only: one line, the file
// stays where it was, nothing is half made.
TEST_F(QuarantineAsRoot, AReadOnlyQuarantineFolderLeavesTheFileWhereItWas) {
  for (bool folder_exists : {true, false}) {
    SCOPED_TRACE(folder_exists ? "the folder is there" : "the folder is to be made");
    mount_held_dir_elsewhere();
    // This has to come before the remount, after which nothing can be created there. Each pass
    // mounts a new tmpfs, so the folder made in the first pass is absent from the second.
    if (folder_exists) test::make_dirs(held_dir_);
    ASSERT_EQ(::mount(nullptr, held_parent_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    test::make_dirs(downloads_);
    const std::string file = downloads_ + "/setup.sh";
    write_file(file, "keep");
    EXPECT_EQ(hold(file), std::nullopt);
    ASSERT_EQ(output_.size(), 1u);
    // Searched for anywhere in the line, so the check holds whether the error comes from making
    // the folder or from moving the file.
    EXPECT_NE(output_[0].find("[Errno 30] Read-only file system"), std::string::npos) << output_[0];
    EXPECT_EQ(read_file(file), "keep");
    ::umount2(held_parent_.c_str(), MNT_DETACH);
  }
}

}  // namespace
}  // namespace tovrel
