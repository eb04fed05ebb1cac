/*
 * Runs the home lookup against the process's own environment and the account database. Each test
 * sets or unsets the variables it depends on before it calls the lookup, since the result follows
 * from them as they are at that moment. The fixture puts them back afterwards, so the tests can
 * run in any order.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>

#include "core/config.hpp"
#include "platform/host.hpp"

namespace tovrel::platform {
namespace {

class HomeVariable : public ::testing::Test {
 protected:
  static constexpr const char* kVariables[] = {"HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"};
  void SetUp() override {
    for (std::size_t i = 0; i < std::size(kVariables); ++i) {
      // An unset variable leaves its slot empty, which is not the same as a variable set to "":
      // TearDown unsets the first and sets the second again.
      if (const char* value = std::getenv(kVariables[i])) saved_[i] = value;
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < std::size(kVariables); ++i) {
      if (saved_[i]) {
        ::setenv(kVariables[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kVariables[i]);
      }
    }
  }
  // Slot i belongs to kVariables[i]; both loops rely on the shared index.
  std::optional<std::string> saved_[std::size(kVariables)];
};

TEST_F(HomeVariable, FromTheEnvironmentThenTheAccountDatabase) {
  ::setenv("HOME", "/srv/someone//", 1);
  EXPECT_EQ(expand_home_relative("~/Downloads"), "/srv/someone/Downloads");
  ::unsetenv("HOME");
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(expand_home_relative("~/Downloads"), std::string(entry->pw_dir) + "/Downloads");
}

// The folders of a run follow from the home and the XDG variables as they
// are when it starts, QUARANTINE_DIR among them.
TEST_F(HomeVariable, TheFoldersOfARunFollowFromTheHome) {
  ::setenv("HOME", "/srv/someone/", 1);
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("XDG_DATA_HOME");
  const Paths paths = resolve_paths();
  EXPECT_EQ(paths.quarantine, "/srv/someone/.tovrelquarantine");
  EXPECT_EQ(QUARANTINE_DIR, paths.quarantine);
  // Named though missing, for the start to say what is missing.
  EXPECT_EQ(paths.downloads, "/srv/someone/Downloads");
  EXPECT_EQ(paths.home, "/srv/someone");
  EXPECT_EQ(paths.record(), "/srv/someone/.local/state/tovrel/holds");
  EXPECT_EQ(paths.tickets(), "/srv/someone/.local/state/tovrel/releases");
  EXPECT_EQ(paths.guard_lock(), "/srv/someone/.local/state/tovrel/guard.lock");
  EXPECT_EQ(paths.trash, "/srv/someone/.local/share/Trash");

  ::setenv("XDG_STATE_HOME", "/var/state", 1);
  ::setenv("XDG_DATA_HOME", "/var/data", 1);
  // A second call reads the variables anew: /var/state takes the place of ~/.local/state and
  // /var/data that of ~/.local/share, while the quarantine still follows from HOME.
  const Paths xdg = resolve_paths();
  EXPECT_EQ(xdg.quarantine, "/srv/someone/.tovrelquarantine");
  EXPECT_EQ(xdg.record(), "/var/state/tovrel/holds");
  EXPECT_EQ(xdg.trash, "/var/data/Trash");

  // With no state folder, the three paths built on it are absent, not relative or empty.
  Paths stateless = xdg;
  stateless.state.reset();
  EXPECT_EQ(stateless.record(), std::nullopt);
  EXPECT_EQ(stateless.tickets(), std::nullopt);
  EXPECT_EQ(stateless.guard_lock(), std::nullopt);
}

}  // namespace
}  // namespace tovrel::platform
