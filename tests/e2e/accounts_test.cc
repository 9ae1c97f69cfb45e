// The Git account commands through the built binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "support/process.h"

namespace ostrel {
namespace {

using testing::ReadFile;
using testing::RunOstrel;
using testing::TempDir;
using testing::WriteFile;

const std::string kTwoAccounts =
    "komodo_url: \"\"\n"
    "default_git_account: work2\n"
    "git_accounts:\n"
    "    work2:\n"
    "        type: gitea\n"
    "        url: https://git.example.com\n"
    "    work10:\n"
    "        type: github\n"
    "        url: https://api.github.com\n";

TEST(Accounts, ConfigureListSetDefaultAndDelete) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "no D-Bus session bus: run the suite through scripts/with-keyring.sh";
  }
  TempDir home;
  std::string a = "work2-" + std::to_string(getpid()), b = "work10-" + std::to_string(getpid());
  ASSERT_EQ(RunOstrel({"git", "configure", "--no-check", "-n", a, "-u", "https://git.example.com", "-t", "x"}, home.path()).exit_code, 0);
  ASSERT_EQ(RunOstrel({"git", "configure", "--no-check", "-n", b, "--type", "github", "-t", "y"}, home.path()).exit_code, 0);

  struct stat st {};
  ASSERT_EQ(stat((home / ".ostrel.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto list = RunOstrel({"--no-header", "git", "accounts"}, home.path());
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out.find(a), 0u) << list.out;  // natural order: work2 before work10
  EXPECT_NE(list.out.find("yes (*)"), std::string::npos);

  auto set = RunOstrel({"git", "set-default", b}, home.path());
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, "✅ Default Git account set to '" + b + "'.\n");

  for (const auto& name : {b, a}) {
    auto del = RunOstrel({"git", "del-account", name}, home.path());
    EXPECT_EQ(del.exit_code, 0) << del.err;
  }
  EXPECT_EQ(ReadFile(home / ".ostrel.yaml"), "komodo_url: \"\"\ndefault_git_account: \"\"\ngit_accounts: {}\n");
}

// An environment whose keyring cannot be reached: no session bus. On macOS the keychain tool is always the
// system's, so tests that would reach it do not run there.
std::map<std::string, std::string> emptyKeyring() { return {{"DBUS_SESSION_BUS_ADDRESS", testing::kUnset}}; }

TEST(Accounts, DeletingTheDefaultLeavesTheNextInNaturalOrder) {
#ifdef __APPLE__
  GTEST_SKIP() << "would delete an item of the user's keychain";
#endif
  TempDir home;
  WriteFile(home / ".ostrel.yaml", kTwoAccounts + "    main:\n        type: gitea\n        url: https://m\n");
  // Keyring items that are missing or unreachable do not stop a deletion.
  auto r = RunOstrel({"git", "delete-account", "work2"}, home.path(), emptyKeyring());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "✅ Git account 'work2' successfully deleted.\n");
  auto list = RunOstrel({"git", "accounts", "--no-header"}, home.path());
  EXPECT_EQ(list.out,
            "main     gitea    https://m                yes (*)\n"
            "work10   github   https://api.github.com   no\n");
}

TEST(Accounts, BrokenSettingsFileIsReportedAndLeftByteForByte) {
  TempDir home;
  const std::string broken = "git_accounts:\n    work: {type: gitea\n";
  WriteFile(home / ".ostrel.yaml", broken, 0640);
  for (auto args : std::vector<std::vector<std::string>>{
           {"git", "accounts"},
           {"git", "set-default", "work"},
           {"git", "delete-account", "work"},
           {"git", "configure", "--name", "work", "--url", "https://x", "--token", "t"},
           {"kmd", "configure", "--url", "https://k", "--key", "k", "--secret", "s"},
       }) {
    auto r = RunOstrel(args, home.path(), emptyKeyring());
    EXPECT_EQ(r.exit_code, 1) << args[1];
    EXPECT_NE(r.err.find("cannot read settings file " + home / ".ostrel.yaml" + ": line "), std::string::npos)
        << r.err;
    EXPECT_EQ(ReadFile(home / ".ostrel.yaml"), broken);
  }
}

TEST(Accounts, SymlinkedSettingsFileIsUpdatedThroughTheLink) {
  TempDir home;
  std::filesystem::create_directories(home / "dotfiles");
  WriteFile(home / "dotfiles/ostrel.yaml", kTwoAccounts, 0644);
  ASSERT_EQ(symlink("dotfiles/ostrel.yaml", (home / ".ostrel.yaml").c_str()), 0);
  auto r = RunOstrel({"git", "set-default", "work10"}, home.path(), emptyKeyring());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(home / ".ostrel.yaml"));
  EXPECT_NE(ReadFile(home / "dotfiles/ostrel.yaml")->find("default_git_account: work10\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((home / "dotfiles/ostrel.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace ostrel
