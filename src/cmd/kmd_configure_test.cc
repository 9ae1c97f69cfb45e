#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cmd/app_test.h"

namespace ostrel::cmd {
namespace {

class KmdConfigureTest : public AppTest {
 protected:
  int run(std::vector<std::string> args) {
    std::istringstream in;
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
    EXPECT_EQ(err, "\nError: ❌ Error: The flags '--url', '--key', and '--secret' are all required\n");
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
            "OSTREL_KOMODO_KEY instead\n");
  EXPECT_EQ(testing::ReadFile(path()), "komodo_url: https://old\n");
}

}  // namespace
}  // namespace ostrel::cmd
