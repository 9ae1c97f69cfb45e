// `ostrel status` through the built binary: the real keyring of scripts/with-keyring.sh, and no keyring at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "support/fake_forge.h"
#include "support/process.h"

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

// One fake server answers for Komodo, Gitea and GitHub, so the tests use a single URL for all of
// them. update() replaces top-level keys that are already there, so the three parts must not share
// one.
json seed() {
  json s = KomodoSeed({}, "e2e-status-key", "e2e-status-secret");
  s.update(GitSeed("gitea", {{"ops", "e2e-gitea-token", {}}}, {}));
  s.update(GitSeed("github", {{"octo", "e2e-github-token", {}}}, {}));
  return s;
}

// Records of `ostrel status -o json` by check, Git accounts by name.
std::map<std::string, json> byCheck(const std::string& out) {
  std::map<std::string, json> recs;
  // With exceptions off, bad JSON gives a discarded value, which is not an array: the test then
  // fails showing the output instead of throwing. The empty map returned makes the callers'
  // lookups yield null, which fails their comparisons too.
  json all = json::parse(out, nullptr, false);
  EXPECT_TRUE(all.is_array()) << out;
  if (!all.is_array()) return recs;
  // Account records all carry the check "git_account" and would overwrite each other under it. A
  // record of account "gitea" is filed under "gitea", the keyring's under "keyring"; an account
  // named like a check would collide with it.
  for (const auto& r : all) recs[r["check"] == "git_account" ? r["account"] : r["check"]] = r;
  return recs;
}

// Every test of the run shares the one keyring, so the Komodo items are removed again and account names are
// unique to this process.
TEST(Keyring, StatusNamesTheKeyringAndTheVariableAndEndsWithOneOnARefusal) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "no D-Bus session bus: run the suite through scripts/with-keyring.sh";
  }
  FakeForge fake(seed());
  TempDir home;
  std::string name = "status-" + std::to_string(getpid());
  std::string hub = "zz-github-" + std::to_string(getpid());
  auto r = RunOstrel({"kmd", "configure", "--url", fake.URL(), "--key", "e2e-status-key", "--secret",
                      "e2e-status-secret"},
                     home.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = RunOstrel({"git", "configure", "--name", name, "--type", "gitea", "--url", fake.URL(), "--token", "e2e-gitea-token"},
                home.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The stored token is not one the fake knows, so this account can pass only through the variable
  // set below, and configure must not try the token.
  r = RunOstrel({"git", "configure", "--no-check", "--name", hub, "--type", "github", "--url", fake.URL(), "--token",
                 "stored-but-overridden"},
                home.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The variable's name is the account's in capitals with dashes as underscores: zz-github-123
  // gives OSTREL_GIT_ZZ_GITHUB_123_TOKEN.
  std::map<std::string, std::string> env = {{"OSTREL_GIT_ZZ_GITHUB_" + std::to_string(getpid()) + "_TOKEN",
                                             "e2e-github-token"}};

  r = RunOstrel({"status"}, home.path(), env);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("keyring         ok       reachable\n"));
  // Account names and the port differ from run to run, so the rows are matched from the columns
  // after them.
  EXPECT_THAT(r.out, HasSubstr("   ok       keyring   keyring   komodo-admin   1.17.5    "));
  EXPECT_THAT(r.out, HasSubstr("   keyring    ops    1.22.3    -\n"));
  EXPECT_THAT(r.out, HasSubstr("   variable   octo   -         scopes "));
  // The five are the settings file, the keyring, Komodo and the two Git accounts.
  EXPECT_THAT(r.out, ::testing::EndsWith("\n✅ All 5 checks passed.\n"));

  auto recs = byCheck(RunOstrel({"status", "-o", "json"}, home.path(), env).out);
  EXPECT_EQ(recs[name]["token_source"], "keyring");
  EXPECT_EQ(recs[hub]["token_source"], "variable");
  EXPECT_EQ(recs["komodo"]["key_source"], "keyring");

  // The token the keyring holds for the GitHub account is refused once the variable no longer stands in.
  recs = byCheck(RunOstrel({"status", "git", "-o", "json"}, home.path()).out);
  EXPECT_EQ(recs[hub]["status"], "failed");
  EXPECT_EQ(recs[hub]["token_source"], "keyring");
  EXPECT_EQ(recs[name]["status"], "ok");
  // Run again as a table, for the exit code and the warning text that the JSON records above do
  // not show.
  r = RunOstrel({"status", "git"}, home.path());
  EXPECT_EQ(r.exit_code, 1);
  // Compared whole, so a warning about the Gitea account, which still works, would fail here.
  EXPECT_EQ(r.err, "⚠️  Warning: account '" + hub +
                       "': the server refused the token (401): check it and run configure again\n");
  // Checked on the run with the refusal, where a message about the token could quote it.
  for (const auto& s : {"e2e-status-key", "e2e-status-secret", "e2e-gitea-token", "e2e-github-token",
                        "stored-but-overridden"}) {
    EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr(s)));
  }

  // Must run while the temporary home exists, since its settings file names the accounts.
  RunOstrel({"git", "delete-account", name}, home.path());
  RunOstrel({"git", "delete-account", hub}, home.path());
  for (const char* key : {"komodo:key", "komodo:secret"}) {
    RunOptions options;
    options.env = BaseEnv(home.path());
    // Qualified because ::testing::Test has a member called Run, which would hide the function
    // inside a test body.
    ostrel::testing::Run({"secret-tool", "clear", "service", "ostrel", "username", key}, options);
  }
}

TEST(StatusE2E, WithoutAKeyringItSaysWhyAndVariablesStillServe) {
  FakeForge fake(seed());
  TempDir home;
  // Written by hand because the credentials come from variables here, with no configure run to
  // store them. The mode, readable by everyone, is what the settings file check warns about below.
  WriteFile(home / ".ostrel.yaml", "komodo_url: " + fake.URL() + "\ndefault_git_account: gitea\ngit_accounts:\n" +
                                       "    gitea: {type: gitea, url: " + fake.URL() + "}\n",
            0644);
  // Without this entry the child could inherit the session bus of the test run and find a keyring.
  std::map<std::string, std::string> env = {{"DBUS_SESSION_BUS_ADDRESS", kUnset},
                                            {"OSTREL_KOMODO_KEY", "e2e-status-key"},
                                            {"OSTREL_KOMODO_SECRET", "e2e-status-secret"},
                                            {"OSTREL_GIT_GITEA_TOKEN", "e2e-gitea-token"}};
  auto r = RunOstrel({"status", "-o", "json"}, home.path(), env);
  EXPECT_EQ(r.exit_code, 1);
  // In JSON the problems are told by the records alone; the table run below also writes them to
  // standard error.
  EXPECT_EQ(r.err, "");
  auto recs = byCheck(r.out);
  EXPECT_EQ(recs["settings_file"]["status"], "warning");
  EXPECT_EQ(recs["settings_file"]["mode"], "0644");
  EXPECT_EQ(recs["keyring"]["status"], "failed");
  EXPECT_EQ(recs["keyring"]["detail"], "unreachable: system keyring unavailable (no D-Bus session bus)");
  EXPECT_EQ(recs["komodo"]["status"], "ok");
  EXPECT_EQ(recs["komodo"]["key_source"], "variable");
  EXPECT_EQ(recs["gitea"]["status"], "ok");
  // The user is the token's owner in the seed, not the account's name in the settings, so this
  // shows that the server was asked.
  EXPECT_EQ(recs["gitea"]["user"], "ops");

  r = RunOstrel({"status"}, home.path(), env);
  EXPECT_EQ(r.exit_code, 1);
  // The two are the settings file's warning and the keyring's failure, so a warning counts as a
  // problem; Komodo and the Git account are the two that pass.
  EXPECT_THAT(r.out, ::testing::EndsWith("\n❌ 2 of 4 checks found a problem.\n"));
  EXPECT_THAT(r.err, HasSubstr("⚠️  Warning: keyring: unreachable: system keyring unavailable (no D-Bus session bus)\n"));
}

}  // namespace
}  // namespace ostrel::testing
