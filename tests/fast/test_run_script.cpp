// scripts/run.sh puts tovrel where a user's shell finds it, so that the
// README's commands work as printed after it: its link step (link_tovrel in
// scripts/link.sh), run by the shell with a home of the test's own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "desktop.hpp"
#include "support.hpp"
#include "support_posix.hpp"

namespace tovrel {
namespace {

class RunScript : public ::testing::Test {
 protected:
  // link_tovrel's exit status and what it said, run with `path` as PATH.
  std::pair<int, std::string> link(const std::string& path) const {
    return test::run_capture({"/bin/sh", "-c",
                              ". " + test::shell_quoted(TOVREL_SOURCE_DIR "/scripts/link.sh") +
                                  " && link_tovrel " + test::shell_quoted(target_) + " 2>&1"},
                             {{"HOME", home_}, {"PATH", path}});
  }
  // What `command` prints, run by the shell with `path` as PATH.
  std::string typed(const std::string& command, const std::string& path) const {
    return test::run_capture({"/bin/sh", "-c", command}, {{"HOME", home_}, {"PATH", path}}).second;
  }

  test::TempDir dir_;
  const std::string home_ = dir_ / "home";
  const std::string bin_ = home_ + "/.local/bin";
  const std::string target_ = test::kTovrelBinary;
  const std::string system_path_ = "/usr/bin:/bin";
};

// The link, said in one line with how to undo it; where ~/.local/bin is not
// on PATH, what to do: log in again where the ~/.profile adds it (Debian's
// does, once it exists), else the line to add.
TEST_F(RunScript, LinksTovrelIntoLocalBinAndSaysWhatElseToDo) {
  const std::string linked = "Linked ~/.local/bin/tovrel to " + target_ +
                             ", so 'tovrel' runs it ('rm ~/.local/bin/tovrel' undoes it).\n";
  const std::string export_line = "export PATH=\"$HOME/.local/bin:$PATH\"";
  const struct {
    const char* what;
    std::string profile;  // ~/.profile; empty: none
    bool on_path;
    std::string more;  // what is said after the link's line
  } cases[] = {
      {"on PATH", "", true, ""},
      {"a profile that adds it",
       "if [ -d \"$HOME/.local/bin\" ] ; then\n"
       "    PATH=\"$HOME/.local/bin:$PATH\"\nfi\n",
       false,
       "~/.local/bin is not on PATH in this shell yet: your ~/.profile puts it there at login, "
       "now that it exists. Log in again, or for this shell: " +
           export_line + "\n"},
      {"a profile that does not", "umask 022\n", false,
       "~/.local/bin is not on PATH: add this line to ~/.profile (and run it now): " + export_line +
           "\n"},
      {"no profile", "", false,
       "~/.local/bin is not on PATH: add this line to ~/.profile (and run it now): " + export_line +
           "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(home_);
    test::make_dirs(home_);
    if (!c.profile.empty()) test::write_file(home_ + "/.profile", c.profile);
    const std::string path = c.on_path ? bin_ + ":" + system_path_ : system_path_;
    const auto [status, said] = link(path);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(said, linked + c.more);
    EXPECT_EQ(std::filesystem::read_symlink(bin_ + "/tovrel"), target_);
    // The README's commands, as printed, once ~/.local/bin is on PATH.
    EXPECT_EQ(typed("tovrel --version", bin_ + ":" + system_path_), "tovrel 0.1.0\n");
    // Undone as said.
    EXPECT_EQ(test::shell("HOME=" + test::shell_quoted(home_) + "; rm ~/.local/bin/tovrel"), 0);
    EXPECT_FALSE(test::entry_exists(bin_ + "/tovrel"));
  }
}

// Run again, it finds its link and says so; anything else of that name in
// ~/.local/bin is left as it is, and said; a tovrel the shell finds before
// it on PATH is named.
TEST_F(RunScript, LeavesWhatIsThereAndNamesATovrelFoundFirst) {
  test::make_dirs(bin_);
  const std::string on_path = bin_ + ":" + system_path_;
  ASSERT_EQ(link(on_path).first, 0);
  EXPECT_EQ(link(on_path).second,
            "~/.local/bin/tovrel leads to " + target_ + " ('rm ~/.local/bin/tovrel' undoes it).\n");
  EXPECT_EQ(std::filesystem::read_symlink(bin_ + "/tovrel"), target_);

  test::make_dirs(dir_ / "other");
  const std::string other = dir_ / "other/tovrel";
  test::write_script(other, "echo other");
  const auto [status, said] = link(dir_ / "other" + ":" + on_path);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(said, "~/.local/bin/tovrel leads to " + target_ +
                      " ('rm ~/.local/bin/tovrel' undoes it).\nYour shell finds " + other +
                      " first on PATH; run ~/.local/bin/tovrel, or remove " + other + ".\n");

  ASSERT_EQ(::unlink((bin_ + "/tovrel").c_str()), 0);
  test::write_script(bin_ + "/tovrel", "echo mine");
  EXPECT_EQ(link(on_path).second,
            "~/.local/bin/tovrel is there already and is not this build's, so it is left as it "
            "is; run " +
                target_ + ", or remove ~/.local/bin/tovrel and run this again.\n");
  EXPECT_EQ(typed("tovrel", on_path), "mine\n");
}

}  // namespace
}  // namespace tovrel
