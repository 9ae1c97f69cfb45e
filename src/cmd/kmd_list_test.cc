#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "cmd/commands.h"
#include "cmd/helper_clients.h"
#include "cmd/helper_config.h"
#include "cmd/output.h"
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
using testing::KomodoWithoutFullStacks;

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

  Status run(bool no_header = false, const std::string& output = "") {
    cli::Command cmd;
    cmd.use = "list";
    cmd.PersistentFlags().Bool("no-header", 0, false, "Do not print table headers");
    addOutputFlag(cmd);
    if (no_header) {
      cli::Flag* f = cmd.LookupFlag("no-header");
      f->value = "true";
      f->changed = true;
    }
    if (!output.empty()) {
      cli::Flag* f = cmd.LookupFlag("output");
      f->value = output;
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
       "incomplete Komodo credentials. Run 'ostrel kmd configure --url https://k.example' (it asks for the API key "
       "and secret)"},
      {"secret missing and the keyring down", "komodo_url: https://k.example\nkomodo_key: file-key\n", {}, {}, true,
       "", "", "", "incomplete Komodo credentials: the system keyring is unavailable: set OSTREL_KOMODO_KEY and "
       "OSTREL_KOMODO_SECRET instead"},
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
  EXPECT_EQ(s.error().message(),
            "Komodo URL not configured. Run 'ostrel kmd configure --url <url>' (it asks for the API key and secret), "
            "or set OSTREL_KOMODO_URL, OSTREL_KOMODO_KEY and OSTREL_KOMODO_SECRET");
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

TEST_F(KmdListTest, JsonOutputHoldsTheSameRowsAsRecords) {
  FakeForge fake(KomodoSeed(threeStacks(), "k", "s"));
  writeSettings("komodo_url: " + fake.URL() + "\n");
  setEnv("OSTREL_KOMODO_KEY", "k");
  setEnv("OSTREL_KOMODO_SECRET", "s");
  ASSERT_TRUE(run(false, "json").has_value());
  auto records = nlohmann::ordered_json::parse(out.str());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].dump(), R"({"id":"66b2f0c4e2a1b3c4d5000001","name":"immich","server":"nas-01",)"
                               R"("state":"running","status":"Up 3 days","host":"git.example.org",)"
                               R"("repository":"ops/immich","branch":"main","webhook_enabled":true,"tags":["prod"]})");
  EXPECT_EQ(records[1]["state"], "") << "the table's placeholder is no value";
  EXPECT_EQ(records[1]["webhook_enabled"], false);
  EXPECT_TRUE(records[2]["webhook_enabled"].is_null()) << "its details failed: not known, where the table says disabled";
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("whsec-")));

  out.str("");
  FakeForge empty(KomodoSeed({}, "k", "s"));
  writeSettings("komodo_url: " + empty.URL() + "\n");
  ASSERT_TRUE(run(true, "json").has_value());
  EXPECT_EQ(out.str(), "[]\n");
}

// Komodo names tags by id; the records give their names, from one ListTags request sent with the listing.
TEST_F(KmdListTest, TagsAreGivenByName) {
  const std::string unknown = "66ff00000000000000000bad";  // in no answer of ListTags
  auto immich = KomodoStack("immich", 1);
  immich["list_item"]["tags"] = {testing::kKomodoTagID, "6650a1b2c3d4e5f6a7b8ca03", unknown};
  auto bare = KomodoStack("bare", 2);
  bare["list_item"]["tags"] = json::array();
  json seed = KomodoSeed({immich, bare}, "k", "s");
  seed["komodo"]["tags"].push_back(testing::KomodoTag("6650a1b2c3d4e5f6a7b8ca03", "media"));
  FakeForge fake(seed);
  writeSettings("komodo_url: " + fake.URL() + "\n");
  setEnv("OSTREL_KOMODO_KEY", "k");
  setEnv("OSTREL_KOMODO_SECRET", "s");

  ASSERT_TRUE(run(false, "json").has_value());
  json records = json::parse(out.str());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["tags"], json({"prod", "media", unknown})) << "an unknown id stands for itself";
  EXPECT_EQ(records[1]["tags"], json::array());
  EXPECT_EQ(err.str(), "") << "an id Komodo does not name is no failure";
  EXPECT_EQ(fake.GetCounters().Route("read ListTags").requests, 1);

  // The table shows no tags and does not ask for them.
  fake.Reset();
  out.str("");
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(fake.GetCounters().Route("read ListTags").requests, 0);

  // Tags that cannot be read: the records give ids, one warning says why, and the run ends with 1.
  seed["komodo"]["tags_response"] = {{"status", 500}, {"json", {{"error", "db down"}}}};
  fake.Seed(seed);
  out.str("");
  auto s = run(false, "json");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code(), ErrorCode::kIncomplete);
  EXPECT_EQ(json::parse(out.str())[0]["tags"], json({testing::kKomodoTagID, "6650a1b2c3d4e5f6a7b8ca03", unknown}));
  EXPECT_EQ(err.str(),
            "⚠️  Warning retrieving tags from Komodo (the records give them by id): komodo api error (status 500 "
            "Internal Server Error): db down\n");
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
            "failed to retrieve stacks from Komodo: komodo api error (status 401 Unauthorized): invalid api key or "
            "secret");
  EXPECT_EQ(out.str(), "");
}

// The same table, the same order, the same fallbacks and the same errors whether the server gives every full record
// at once or only each stack's details.
TEST_F(KmdListTest, TheFullListingPrintsWhatTheDetailRequestsPrint) {
  app.http_options.timeout = std::chrono::milliseconds(800);  // before the run's transport is made

  auto swarm = KomodoStack("traefik", 1);
  swarm["list_item"]["info"]["server_name"] = "";
  swarm["list_item"]["info"]["swarm_name"] = "swarm-prod";
  swarm["list_item"]["info"]["state"] = "";
  for (const char* key : {"git_provider", "repo", "branch"}) swarm["stack"]["config"][key] = "";
  swarm["stack"]["config"]["webhook_enabled"] = false;
  auto bare = KomodoStack("scratch", 2);
  bare["list_item"]["info"].erase("server_name");
  bare["list_item"]["info"]["swarm_name"] = nullptr;
  for (const char* key : {"git_provider", "repo", "branch"}) {
    bare["list_item"]["info"][key] = "";
    bare["stack"]["config"][key] = "";
  }
  auto linked = KomodoStack("linked", 3);
  linked["list_item"]["info"]["git_provider"] = "code.example.net";
  linked["list_item"]["info"]["repo"] = "infra/linked";
  linked["stack"]["config"]["linked_repo"] = "infra-repo";
  linked["stack"]["config"]["git_provider"] = "github.com";
  linked["stack"]["config"]["repo"] = "acme/elsewhere";

  std::vector<json> failing;
  for (const json& answer : {json{{"status", 404}, {"body", "not found"}}, json{{"body", "<html>oops</html>"}},
                             json{{"stall_ms", 3000}, {"body", "{}"}}}) {
    auto bad = KomodoStack("bad" + std::to_string(failing.size()), static_cast<int>(10 + failing.size()));
    bad["stack"]["config"]["repo"] = "acme/never-shown";
    bad["detail_response"] = answer;
    failing.push_back(KomodoStack("good" + std::to_string(failing.size()), static_cast<int>(20 + failing.size())));
    failing.push_back(bad);
  }
  auto text_time = KomodoStack("text-time", 4);
  text_time["stack"]["updated_at"] = "2024-08-08T10:00:00Z";  // fails its own answer and the whole full listing
  auto created_late = KomodoStack("created-late", 5);
  created_late["in_full_list"] = false;
  auto records = json::array();
  for (const auto& s : threeStacks()) records.push_back(s["stack"]);

  struct Case {
    std::string name;
    std::vector<json> stacks;
    json komodo;  // members added to the seed's Komodo part
    bool no_header;
    int full_details;  // GetStack requests when the full listing is served
  };
  const int all = -1;  // one GetStack per stack
  std::vector<Case> cases = {
      {"three stacks", threeStacks(), json::object(), false, 1},
      {"three stacks without header", threeStacks(), json::object(), true, 1},
      {"placeholders and a linked repo", {swarm, bare, linked}, json::object(), false, 0},
      {"failing details", failing, json::object(), false, 3},
      {"a record that does not decode", {KomodoStack("immich", 1), text_time}, json::object(), false, all},
      {"a stack created between the answers", {KomodoStack("immich", 1), created_late}, json::object(), false, 1},
      {"the full listing fails", threeStacks(), {{"full_list_response", {{"status", 500}, {"body", "down"}}}},
       false, all},
      {"the full listing stalls", threeStacks(), {{"full_list_response", {{"stall_ms", 3000}, {"json", records}}}},
       false, all},
      {"no stacks", {}, json::object(), false, 0},
      {"a null listing", {}, {{"list_response", {{"body", "null"}}}}, true, 0},
      {"a listing that does not decode", {},
       {{"list_response", {{"body", R"([{"id":"a","template":"no"}])"}}}}, false, 0},
      {"a refused listing", threeStacks(), {{"api_secret", "other"}}, false, 0},
  };

  FakeForge fake;
  writeSettings("komodo_url: " + fake.URL() + "\n");
  setEnv("OSTREL_KOMODO_KEY", "k");
  setEnv("OSTREL_KOMODO_SECRET", "s");
  for (const auto& c : cases) {
    std::map<bool, std::string> output, error;
    std::map<bool, int> details;
    for (bool full : {true, false}) {
      json seed = KomodoSeed(c.stacks, "k", "s");
      seed["komodo"].update(c.komodo);
      fake.Seed(full ? seed : KomodoWithoutFullStacks(seed));
      fake.Reset();
      out.str("");
      auto s = run(c.no_header);
      output[full] = out.str();
      error[full] = s ? "" : s.error().message();
      for (const auto& r : fake.Log()) details[full] += json::parse(r.body)["type"] == "GetStack";
    }
    EXPECT_EQ(output[true], output[false]) << c.name;
    EXPECT_EQ(error[true], error[false]) << c.name;
    const bool listed = error[false].empty();
    EXPECT_EQ(details[false], listed ? static_cast<int>(c.stacks.size()) : 0) << c.name;
    EXPECT_EQ(details[true], c.full_details == all ? details[false] : c.full_details) << c.name;
  }
  EXPECT_EQ(err.str(), "");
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
