/*
 * Checks the home rules on literal arguments: the variables' values and the account's folder are
 * passed in, so no case here reads or changes the environment.
 */
#include <gtest/gtest.h>

#include "platform/home_rules.hpp"
#include "platform/host.hpp"

namespace tovrel::platform {
namespace {

TEST(Home, PosixRule) {
  const std::optional<std::string> account = "/home/account";
  EXPECT_EQ(posix_home("/home/me", account), "/home/me");
  EXPECT_EQ(posix_home("/home/me///", account), "/home/me");
  // A home of "/" loses its only slash and becomes the empty string, which still counts as a home:
  // "~/Downloads" with it gives "/Downloads", with one slash and not two.
  EXPECT_EQ(posix_home("/", account), "");
  EXPECT_EQ(posix_home(nullptr, account), "/home/account");
  EXPECT_EQ(posix_home(nullptr, std::nullopt), std::nullopt);
}

TEST(Home, WindowsRule) {
  EXPECT_EQ(windows_home("C:\\Users\\me", "D:", "\\other"), "C:\\Users\\me");
  EXPECT_EQ(windows_home(nullptr, "D:", "\\Users\\me"), "D:\\Users\\me");
  // Drive and path count only as a pair, so half of it gives no home.
  EXPECT_EQ(windows_home(nullptr, "D:", nullptr), std::nullopt);
  EXPECT_EQ(windows_home(nullptr, nullptr, nullptr), std::nullopt);
}

TEST(Home, OnlyATildeAndASlashAreExpanded) {
  EXPECT_EQ(expand_with_home("~/Downloads", "/home/me"), "/home/me/Downloads");
  EXPECT_EQ(expand_with_home("~/Downloads", ""), "/Downloads");
  EXPECT_EQ(expand_with_home("~other/x", "/home/me"), "~other/x");
  EXPECT_EQ(expand_with_home("/abs/~/x", "/home/me"), "/abs/~/x");
  EXPECT_EQ(expand_with_home("~/Downloads", std::nullopt), "~/Downloads");
  EXPECT_EQ(expand_with_home("C:/x", "C:\\Users\\me"), "C:/x");
  EXPECT_EQ(expand_with_home("~/Downloads", "C:\\Users\\me"), "C:\\Users\\me/Downloads");
}

}  // namespace
}  // namespace tovrel::platform
