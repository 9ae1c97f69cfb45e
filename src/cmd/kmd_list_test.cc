#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "cmd/commands.h"
#include "cmd/helper_clients.h"
#include "cmd/helper_config.h"
#include "support/fake_forge.h"
#include "support/memory_keyring.h"
#include "support/process.h"

namespace ostrel::cmd {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;
using testing::FakeForge;
using testing::KomodoSeed;
using testing::KomodoStack;

// Three stacks: one plain, one in a swarm whose configuration names another repository, one whose details fail.
std::vector<json> threeStacks() {
  auto edge = KomodoStack("edge-proxy", 2);
  edge["list_item"]["info"]["server_name"] = "";
  edge["list_item"]["info"]["swarm_name"] = "swarm-prod";
  edge["list_item"]["info"]["state"] = "";
  edge["stack"]["config"]["git_provider"] = "github.com";
  edge["stack"]["config"]["repo"] = "acme/edge-proxy";
  edge["stack"]["config"]["webhook_enabled"] = false;
  auto paperless = KomodoStack("paperless", 3);
  paperless["detail_response"] = {{"status", 500}, {"json", {{"error", "db down"}}}};
  return {KomodoStack("immich", 1), edge, paperless};
}

const char kTable[] =
    "NAME         SERVER       STATUS    PROVIDER          REPO              WEBHOOK\n"
    "----         ------       ------    --------          ----              -------\n"
    "immich       nas-01       running   git.example.org   ops/immich        enabled\n"
    "edge-proxy   swarm-prod   -         github.com        acme/edge-proxy   disabled\n"
    "paperless    nas-01       running   git.example.org   ops/paperless     disabled\n";

class KmdListTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }

  // A fresh context: empty keyring and environment; the settings file is whatever the test writes next.
  void reset() {
    auto keyring = std::make_unique<secret::MemoryKeyring>();
    keyring_ = keyring.get();
    app.keyring = std::move(keyring);
    app.io = {&in, &out, &err};
    app.env = Env({{"HOME", home.path()}});
    app.http_options.timeout = std::chrono::seconds(5);
    app.settings.Init(home.path(), &app.env);
  }

  void writeSettings(const std::string& yaml) {
    testing::WriteFile(home / ".ostrel.yaml", yaml);
    app.settings.ReadInConfig();
  }
  void setEnv(const std::string& name, const std::string& value) { app.env.Set(name, value); }

  Status run(bool no_header = false) {
    cli::Command cmd;
    cmd.use = "list";
    cmd.PersistentFlags().Bool("no-header", 0, false, "Do not print table headers");
    if (no_header) {
      cli::Flag* f = cmd.LookupFlag("no-header");
      f->value = "true";
      f->changed = true;
    }
    cmd.SetIO(app.io);
    return runKmdList(app, cmd, {"ignored", "args"});
  }

  testing::TempDir home;
  std::stringstream in, out, err;
  App app;
  secret::MemoryKeyring* keyring_ = nullptr;
};

TEST_F(KmdListTest, CredentialsComeFromTheirSourcesInOrder) {
  struct Case {
    std::string name;
    std::string yaml;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> keyring;  // secret key -> value
    bool keyring_down = false;
    std::string url, key, secret, error;
  };
  const std::string both = "komodo_key: file-key\nkomodo_secret: file-secret\n";
  std::vector<Case> cases = {
      {"file URL beats the environment", "komodo_url: https://file.example/\n" + both,
       {{"OSTREL_KOMODO_URL", "https://env.example"}}, {}, false, "https://file.example", "file-key", "file-secret",
       ""},
      {"environment URL without one in the file", both, {{"OSTREL_KOMODO_URL", "https://env.example"}}, {}, false,
       "https://env.example", "file-key", "file-secret", ""},
      {"environment beats keyring beats file", "komodo_url: https://k.example\n" + both,
       {{"OSTREL_KOMODO_KEY", "env-key"}},
       {{"komodo:key", "ring-key"}, {"komodo:secret", "ring-secret"}}, false, "https://k.example", "env-key",
       "ring-secret", ""},
      {"an unavailable keyring counts as empty", "komodo_url: https://k.example\n" + both, {}, {}, true,
       "https://k.example", "file-key", "file-secret", ""},
      {"secret missing everywhere", "komodo_url: https://k.example\nkomodo_key: file-key\n", {}, {}, false, "", "", "",
       "incomplete Komodo credentials. Run 'ostrel kmd configure'"},
  };
  for (const auto& c : cases) {
    reset();
    writeSettings(c.yaml);
    for (const auto& [k, v] : c.env) setEnv(k, v);
    for (const auto& [k, v] : c.keyring) ASSERT_TRUE(app.Secrets().SetSecret(k, v).has_value()) << c.name;
    if (c.keyring_down) {
      keyring_->fail_with = "keyring unavailable";
      keyring_->fail_code = ErrorCode::kKeyringUnavailable;
    }
    auto client = getKomodoClient(app);
    if (!c.error.empty()) {
      ASSERT_FALSE(client.has_value()) << c.name;
      EXPECT_EQ(client.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(client.has_value()) << c.name << ": " << client.error().message();
    EXPECT_EQ(client->BaseURL, c.url) << c.name;
    EXPECT_EQ(client->APIKey, c.key) << c.name;
    EXPECT_EQ(client->APISecret, c.secret) << c.name;
  }
}

TEST_F(KmdListTest, NoURLMeansNoRequestAndNoKeyring) {
  setEnv("OSTREL_KOMODO_KEY", "k");
  setEnv("OSTREL_KOMODO_SECRET", "s");
  auto s = run();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "Komodo URL not configured. Run 'ostrel kmd configure'");
  EXPECT_EQ(keyring_->calls, 0);
  EXPECT_EQ(out.str(), "");
}

TEST_F(KmdListTest, ABrokenSettingsFileFailsWithItsOwnError) {
  writeSettings("komodo_url: [unclosed\n");
  auto want = LoadAppConfig(app);
  ASSERT_FALSE(want.has_value());
  auto s = run();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), want.error().message());
}

TEST_F(KmdListTest, PrintsOneRowPerStackInTheServersOrder) {
  FakeForge fake(KomodoSeed(threeStacks(), "k", "s"));
  writeSettings("komodo_url: " + fake.URL() + "\n");
  setEnv("OSTREL_KOMODO_KEY", "k");
  setEnv("OSTREL_KOMODO_SECRET", "s");

  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(out.str(), kTable);
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("whsec-")));

  out.str("");
  ASSERT_TRUE(run(/*no_header=*/true).has_value());
  EXPECT_EQ(out.str(), std::string(kTable).substr(std::string(kTable).find("immich")));
  EXPECT_EQ(err.str(), "");
}

TEST_F(KmdListTest, AnEmptyServerSaysSo) {
  FakeForge fake(KomodoSeed({}, "k", "s"));
  writeSettings("komodo_url: " + fake.URL() + "\n");
  setEnv("OSTREL_KOMODO_KEY", "k");
  setEnv("OSTREL_KOMODO_SECRET", "s");
  for (bool no_header : {false, true}) {
    out.str("");
    ASSERT_TRUE(run(no_header).has_value());
    EXPECT_EQ(out.str(), "No stacks found.\n");
  }
}

TEST_F(KmdListTest, AFailedListingIsWrapped) {
  FakeForge fake(KomodoSeed(threeStacks(), "k", "s"));
  writeSettings("komodo_url: " + fake.URL() + "\n");
  setEnv("OSTREL_KOMODO_KEY", "k");
  setEnv("OSTREL_KOMODO_SECRET", "wrong");
  auto s = run();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "failed to retrieve stacks from Komodo: komodo api error (status 401 Unauthorized): "
            R"({"error":"invalid api key or secret","trace":[]})");
  EXPECT_EQ(out.str(), "");
}

TEST_F(KmdListTest, AnOutputThatCannotBeWrittenFails) {
  FakeForge fake(KomodoSeed(threeStacks(), "k", "s"));
  writeSettings("komodo_url: " + fake.URL() + "\n");
  setEnv("OSTREL_KOMODO_KEY", "k");
  setEnv("OSTREL_KOMODO_SECRET", "s");
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(run().has_value());
}

}  // namespace
}  // namespace ostrel::cmd
