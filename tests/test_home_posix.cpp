/*
 * Checks how a leading "~" is expanded on POSIX: from HOME while it is set, and otherwise from the
 * user's entry in the account database.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/host.hpp"

namespace tovrel::platform {
namespace {

class HomeVariable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_ = home;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // Empty when HOME was unset, which TearDown restores by unsetting it.
  std::optional<std::string> saved_;
};

TEST_F(HomeVariable, FromTheEnvironmentThenTheAccountDatabase) {
  ::setenv("HOME", "/srv/someone//", 1);
  // HOME's trailing slashes do not show in the result.
  EXPECT_EQ(expand_home_relative("~/Downloads"), "/srv/someone/Downloads");
  ::unsetenv("HOME");
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(expand_home_relative("~/Downloads"), std::string(entry->pw_dir) + "/Downloads");
}

}  // namespace
}  // namespace tovrel::platform
