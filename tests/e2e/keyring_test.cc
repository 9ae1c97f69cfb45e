// ostrel against a real Secret Service: the private gnome-keyring that scripts/with-keyring.sh starts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "support/process.h"

namespace ostrel {
namespace {

using testing::ReadFile;
using testing::RunOstrel;
using testing::TempDir;

bool haveSessionBus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

#define REQUIRE_SESSION_BUS()                                                                   \
  if (!haveSessionBus()) {                                                                      \
    GTEST_SKIP() << "no D-Bus session bus: run the suite through scripts/with-keyring.sh";      \
  }

testing::RunResult secretTool(const std::string& home, const std::vector<std::string>& args) {
  testing::RunOptions options;
  options.env = testing::BaseEnv(home);
  options.timeout = std::chrono::seconds(20);
  std::vector<std::string> argv{"secret-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::Run(argv, options);
}

testing::RunResult lookup(const std::string& home, const std::string& key) {
  return secretTool(home, {"lookup", "service", "ostrel", "username", key});
}

// Account names unique to this process: every test of the run shares the one keyring.
std::string uniqueName(const std::string& base) { return base + "-" + std::to_string(getpid()); }

TEST(Keyring, ConfigureStoresTheTokenWhereSecretToolFindsItAndDeleteRemovesIt) {
  REQUIRE_SESSION_BUS();
  TempDir home;
  std::string name = uniqueName("e2e"), key = "git:" + name + ":token";

  auto r = RunOstrel({"git", "configure", "--no-check", "--name", name, "--url", "https://git.example.com", "--token", "e2e-token-1"},
                     home.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto found = lookup(home.path(), key);
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(found.out, "ostrel-base64:ZTJlLXRva2VuLTE=");
  EXPECT_EQ(ReadFile(home / ".ostrel.yaml")->find("e2e-token"), std::string::npos);

  r = RunOstrel({"git", "configure", "--no-check", "--name", name, "--url", "https://git.example.com", "--token", "second-token"},
                home.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto search = secretTool(home.path(), {"search", "--all", "service", "ostrel", "username", key});
  std::string listing = search.out + search.err;
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '['), 1) << listing;
  EXPECT_NE(listing.find("label = ostrel: " + key), std::string::npos) << listing;
  EXPECT_EQ(lookup(home.path(), key).out, "ostrel-base64:c2Vjb25kLXRva2Vu");

  r = RunOstrel({"git", "delete-account", name}, home.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lookup(home.path(), key).exit_code, 1);
}

TEST(Keyring, KmdConfigureStoresKeyAndSecret) {
  REQUIRE_SESSION_BUS();
  TempDir home;
  auto r = RunOstrel({"kmd", "configure", "--no-check", "--url", "https://komodo.example.com", "--key", "K-e2e", "--secret", "S-e2e"},
                     home.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lookup(home.path(), "komodo:key").out, "ostrel-base64:Sy1lMmU=");
  EXPECT_EQ(lookup(home.path(), "komodo:secret").out, "ostrel-base64:Uy1lMmU=");
  EXPECT_EQ(ReadFile(home / ".ostrel.yaml"),
            "komodo_url: https://komodo.example.com\ndefault_git_account: \"\"\ngit_accounts: {}\n");
  secretTool(home.path(), {"clear", "service", "ostrel", "username", "komodo:key"});
  secretTool(home.path(), {"clear", "service", "ostrel", "username", "komodo:secret"});
}

#ifndef __APPLE__
TEST(Keyring, WithoutASessionBusConfigureFailsAndChangesNothing) {
  TempDir home;
  const std::string content = "komodo_url: https://komodo.example.com\n";
  testing::WriteFile(home / ".ostrel.yaml", content);
  struct Case {
    std::string address, why;
  };
  for (const auto& c : std::vector<Case>{{testing::kUnset, "no D-Bus session bus"},
                                         {"unix:path=" + home / "no-bus", "D-Bus session bus unreachable"}}) {
    auto r = RunOstrel({"git", "configure", "--name", "work", "--url", "https://git.example.com", "--token", "t0k3n"},
                       home.path(), {{"DBUS_SESSION_BUS_ADDRESS", c.address}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: failed to save Git account: system keyring unavailable (" + c.why +
                         "): set OSTREL_GIT_WORK_TOKEN to the token and run 'ostrel git configure --name work "
                         "--url https://git.example.com --type gitea' again without --token\n");

    r = RunOstrel({"kmd", "configure", "--url", "https://new", "--key", "k3y", "--secret", "s3cr3t"}, home.path(),
                  {{"DBUS_SESSION_BUS_ADDRESS", c.address}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: failed to save Komodo configuration: system keyring unavailable (" + c.why +
                         "): set OSTREL_KOMODO_URL, OSTREL_KOMODO_KEY and OSTREL_KOMODO_SECRET instead\n");
    EXPECT_EQ(ReadFile(home / ".ostrel.yaml"), content);
  }
  // Commands that touch no secret work without a keyring.
  auto r = RunOstrel({"git", "accounts"}, home.path(), {{"DBUS_SESSION_BUS_ADDRESS", testing::kUnset}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}
#endif

#ifdef __linux__
TEST(Keyring, LibsecretIsLoadedOnlyWhenASecretIsTouched) {
  REQUIRE_SESSION_BUS();
  TempDir home;
  auto quiet = RunOstrel({"git", "accounts"}, home.path(), {{"LD_DEBUG", "files"}});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.err.find("libsecret"), std::string::npos);

  std::string name = uniqueName("e2e-load");
  auto touched = RunOstrel({"git", "configure", "--no-check", "--name", name, "--url", "https://x", "--token", "t"}, home.path(),
                           {{"LD_DEBUG", "files"}});
  ASSERT_EQ(touched.exit_code, 0) << touched.err;
  EXPECT_NE(touched.err.find("libsecret-1.so.0"), std::string::npos);  // the check above can see a load
  RunOstrel({"git", "delete-account", name}, home.path());
}
#endif

}  // namespace
}  // namespace ostrel
