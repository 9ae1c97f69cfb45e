// `ostrel kmd list` as a user runs it, against the fake Komodo Core.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fake_forge.h"
#include "support/process.h"

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

class KmdE2ETest : public ::testing::Test {
 protected:
  void serve(std::vector<json> stacks) {
    fake = std::make_unique<FakeForge>(KomodoSeed(stacks, "e2e-key", "e2e-secret"));
    WriteFile(home / ".ostrel.yaml", "komodo_url: " + fake->URL("/") + "\n");
  }
  RunResult list(std::vector<std::string> extra_args = {}) {
    std::vector<std::string> args{"kmd", "list"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return RunOstrel(args, home.path(), env);
  }

  TempDir home;
  std::unique_ptr<FakeForge> fake;
  // Key and secret from the environment; no keyring session at all.
  std::map<std::string, std::string> env = {{"OSTREL_KOMODO_KEY", "e2e-key"},
                                            {"OSTREL_KOMODO_SECRET", "e2e-secret"},
                                            {"DBUS_SESSION_BUS_ADDRESS", kUnset}};
};

TEST_F(KmdE2ETest, ListsStacksAsATable) {
  auto failing = KomodoStack("paperless", 2);
  failing["detail_response"] = {{"body", "<html>proxy error</html>"}};
  serve({KomodoStack("immich", 1), failing});

  auto r = list({"extra", "words"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "NAME        SERVER   STATUS    PROVIDER          REPO            WEBHOOK\n"
            "----        ------   ------    --------          ----            -------\n"
            "immich      nas-01   running   git.example.org   ops/immich      enabled\n"
            "paperless   nas-01   running   git.example.org   ops/paperless   disabled\n");
  EXPECT_EQ(r.err, "");

  r = list({"--no-header"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "immich      nas-01   running   git.example.org   ops/immich      enabled\n"
            "paperless   nas-01   running   git.example.org   ops/paperless   disabled\n");
  for (const auto& req : fake->Log()) EXPECT_EQ(req.path, "/read");
}

TEST_F(KmdE2ETest, AnEmptyServerSaysSo) {
  serve({});
  for (std::vector<std::string> extra : {std::vector<std::string>{}, {"--no-header"}}) {
    auto r = list(extra);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "No stacks found.\n");
  }
}

TEST_F(KmdE2ETest, FailuresEndWithStatusOne) {
  serve({KomodoStack("immich", 1)});
  env["OSTREL_KOMODO_SECRET"] = "wrong";
  auto r = list();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: failed to retrieve stacks from Komodo: komodo api error (status 401 Unauthorized): invalid api key "
            "or secret\n");
}

TEST_F(KmdE2ETest, WithoutAURLNothingIsSent) {
  // Any request would reach the fake through the proxy variables.
  FakeForge proxy;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) env[name] = proxy.URL();
  auto r = RunOstrel({"kmd", "list"}, home.path(), env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: Komodo URL not configured. Run 'ostrel kmd configure --url <url>' (it asks for the API key and secret), or "
            "set OSTREL_KOMODO_URL, OSTREL_KOMODO_KEY and OSTREL_KOMODO_SECRET\n");
  EXPECT_TRUE(proxy.Log().empty());
}

TEST_F(KmdE2ETest, ConfigureThenListThroughTheKeyring) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "needs a keyring session (scripts/with-keyring.sh)";
  }
  serve({KomodoStack("immich", 1)});
  std::map<std::string, std::string> keyring_env = {{"OSTREL_KOMODO_KEY", kUnset}, {"OSTREL_KOMODO_SECRET", kUnset}};
  auto c = RunOstrel({"kmd", "configure", "--url", fake->URL(), "--key", "e2e-key", "--secret", "e2e-secret"},
                     home.path(), keyring_env);
  ASSERT_EQ(c.exit_code, 0) << c.err;
  auto settings = ReadFile(home / ".ostrel.yaml");
  ASSERT_TRUE(settings.has_value());
  EXPECT_THAT(*settings, HasSubstr(fake->URL()));
  EXPECT_THAT(*settings, ::testing::Not(HasSubstr("e2e-secret")));

  auto r = RunOstrel({"kmd", "list", "--no-header"}, home.path(), keyring_env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "immich   nas-01   running   git.example.org   ops/immich   enabled\n");

  // The keyring session outlives this test; leave it as it was.
  RunOptions clear;
  clear.env = BaseEnv(home.path());
  for (const char* key : {"komodo:key", "komodo:secret"}) {
    testing::Run({"secret-tool", "clear", "service", "ostrel", "username", key}, clear);
  }
}

}  // namespace
}  // namespace ostrel::testing
