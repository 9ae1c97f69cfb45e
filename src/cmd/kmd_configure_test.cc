#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cmd/app_test.h"
#include "support/daemon.h"
#include "support/fake_forge.h"

namespace ostrel::cmd {
namespace {

class KmdConfigureTest : public AppTest {
 protected:
  int run(std::vector<std::string> args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream o, e;
    app.io = cli::IO{&in, &o, &e};
    auto root = NewRootCommand(app);
    int code = cli::Execute(*root, args, app.io);
    out = o.str();
    err = e.str();
    return code;
  }

  std::string out, err;
};

TEST_F(KmdConfigureTest, MissingFlagsShowHelpAndStoreNothing) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"kmd", "configure"},
           {"kmd", "configure", "--url", "https://komodo.example.com"},
           {"kmd", "configure", "--url", "https://komodo.example.com", "--key", "", "--secret", "s"},
           {"kmd", "configure", "-k", "k", "-s", "s"},
           {"kmd", "configure", "-u", "https://komodo.example.com", "-k", "k"},
           {"kmd", "configure", "-u", "//", "-k", "k", "-s", "s"},  // no URL once the slashes go
       }) {
    EXPECT_EQ(run(args), 1);
    EXPECT_NE(out.find("Saves the Komodo URL to ~/.ostrel.yaml"), std::string::npos) << out;
    EXPECT_EQ(err, "\nError: The flags '--url', '--key', and '--secret' are all required\n");
  }
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_EQ(keyring->calls, 0);
}

TEST_F(KmdConfigureTest, StoresTheURLInTheFileAndTheCredentialsInTheKeyring) {
  testing::WriteFile(path(), "komodo_url: https://old\nkomodo_key: old-key\nkomodo_secret: old-secret\n");
  ASSERT_EQ(run({"kmd", "configure", "--no-check", "--url", "https://komodo.example.com/", "--key", "K-123",
                 "--secret", "S-456", "ignored"}),
            0)
      << err;
  EXPECT_EQ(out, "✅ Komodo configuration successfully saved (credentials stored in OS keyring).\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(testing::ReadFile(path()),
            "komodo_url: https://komodo.example.com\ndefault_git_account: \"\"\ngit_accounts: {}\n");
  EXPECT_EQ(secret::Decode(keyring->items.at({"ostrel", "komodo:key"})).value(), "K-123");
  EXPECT_EQ(secret::Decode(keyring->items.at({"ostrel", "komodo:secret"})).value(), "S-456");
}

TEST_F(KmdConfigureTest, RefusingKeyringFailsAndLeavesTheFile) {
  testing::WriteFile(path(), "komodo_url: https://old\n");
  keyring->fail_with = "system keyring unavailable (no D-Bus session bus)";
  keyring->fail_code = ErrorCode::kKeyringUnavailable;
  EXPECT_EQ(run({"kmd", "configure", "--url", "https://new", "--key", "K", "--secret", "S"}), 1);
  EXPECT_EQ(err,
            "Error: failed to save Komodo configuration: system keyring unavailable (no D-Bus session bus): set "
            "OSTREL_KOMODO_URL, OSTREL_KOMODO_KEY and OSTREL_KOMODO_SECRET instead\n");
  EXPECT_EQ(testing::ReadFile(path()), "komodo_url: https://old\n");
}

TEST_F(KmdConfigureTest, URLsWithoutSchemeOrHostAreRefusedBeforeAnythingIsStored) {
  for (std::string url : {"komodo.example.com", "komodo.example.com:9120", "ftp://komodo.example.com", "https://",
                          "https://:9120"}) {
    EXPECT_EQ(run({"kmd", "configure", "-u", url, "-k", "k", "-s", "s"}), 1);
    EXPECT_EQ(err, "Error: failed to save Komodo configuration: invalid URL \"" + url +
                       "\": give http:// or https:// and a host, as in https://komodo.example.com\n");
  }
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_EQ(keyring->calls, 0);
}

TEST_F(KmdConfigureTest, KeyOrSecretFromStandardInputOrAskedForAtATerminal) {
  struct Case {
    std::vector<std::string> flags;
    std::string input;
    std::vector<std::string> typed;  // lines typed at a terminal; none: standard input is no terminal
    std::string key, secret, err;
  };
  for (const auto& c : std::vector<Case>{
           {{"-k", "-", "-s", "S"}, "K-in\n", {}, "K-in", "S", ""},
           {{"-k", "K", "--secret", "-"}, "S-in\r\n", {}, "K", "S-in", ""},
           {{}, "", {"K-typed", "S-typed"}, "K-typed", "S-typed", "Komodo API key: \nKomodo API secret: \n"},
           {{"-k", "K"}, "", {"S-typed"}, "K", "S-typed", "Komodo API secret: \n"},
       }) {
    SCOPED_TRACE(c.key + " " + c.secret);
    std::size_t reads = 0;
    app.input_is_terminal = !c.typed.empty();
    app.read_hidden_line = [&](std::string_view prompt) -> Result<std::string> {
      *app.io.err << prompt;
      return c.typed.at(reads++);
    };
    std::vector<std::string> args = {"kmd", "configure", "--no-check", "-u", "https://komodo.example.com"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ASSERT_EQ(run(args, c.input), 0) << err;
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(reads, c.typed.size());
    EXPECT_EQ(secret::Decode(keyring->items.at({"ostrel", "komodo:key"})).value(), c.key);
    EXPECT_EQ(secret::Decode(keyring->items.at({"ostrel", "komodo:secret"})).value(), c.secret);
  }
}

TEST_F(KmdConfigureTest, StandardInputServesOneFlagAndMustHoldAValue) {
  struct Case {
    std::vector<std::string> flags;
    std::string input, err;
  };
  for (const auto& c : std::vector<Case>{
           {{"-k", "-", "-s", "-"}, "K\nS\n",
            "Error: --key and --secret cannot both be -: standard input holds one value. Leave the others out to be "
            "asked for them at a terminal\n"},
           {{"-k", "-", "-s", "S"}, "", "Error: no value for --key on standard input\n"},
           {{"-k", "K", "-s", "-"}, "\n", "Error: no value for --secret on standard input\n"},
       }) {
    std::vector<std::string> args = {"kmd", "configure", "-u", "https://komodo.example.com"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    EXPECT_EQ(run(args, c.input), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_EQ(keyring->calls, 0);
}

// Key and secret just saved are checked with one read, against the fake Komodo Core.
TEST_F(KmdConfigureTest, OneReadTellsWhetherKeyAndSecretWorkAndTheyAreSavedWhateverTheAnswer) {
  testing::FakeForge fake(testing::KomodoSeed({}, "K", "S"));
  app.http_options.timeout = std::chrono::seconds(5);
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());  // nothing listens
  struct Case {
    std::string what, url, secret, out, err;
    bool check = true;
  };
  for (const auto& c : std::vector<Case>{
           {"works", fake.URL(), "S", "Key and secret work: Komodo Core 1.17.5 answered.\n", ""},
           {"refused", fake.URL(), "wrong", "",
            "⚠️  Warning: Komodo refused the key and secret (401): check them and run configure again\n"},
           {"unreachable", closed, "S", "",
            "⚠️  Warning: the key and secret could not be checked: " + closed + " could not be reached ("},
           {"not checked", fake.URL(), "S", "", "", false},
       }) {
    SCOPED_TRACE(c.what);
    fake.Reset();
    std::vector<std::string> args = {"kmd", "configure", "-u", c.url, "-k", "K", "-s", c.secret};
    if (!c.check) args.push_back("--no-check");
    EXPECT_EQ(run(args), 0) << err;
    EXPECT_EQ(out, "✅ Komodo configuration successfully saved (credentials stored in OS keyring).\n" + c.out);
    EXPECT_EQ(err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(err.size() == c.err.size(), c.what != "unreachable") << err;
    auto log = fake.Log();
    ASSERT_EQ(log.size(), c.what == "works" || c.what == "refused" ? 1u : 0u);
    if (!log.empty()) {
      EXPECT_EQ(log[0].body, "{\"type\":\"GetVersion\",\"params\":{}}");
    }
    EXPECT_EQ(load().KomodoURL, c.url);
    EXPECT_EQ(secret::Decode(keyring->items.at({"ostrel", "komodo:secret"})).value(), c.secret);
  }
}

}  // namespace
}  // namespace ostrel::cmd
