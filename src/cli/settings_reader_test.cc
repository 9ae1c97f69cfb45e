#include "cli/settings_reader.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace ostrel::cli {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(SettingsReaderTest, EnvironmentWinsUnlessEmpty) {
  TempDir home;
  WriteFile(home / ".ostrel.yaml", "komodo_url: https://file.example.com\ngit_url: https://git.example.com\n");
  struct Case {
    const char* var;
    std::optional<std::string> value;
    std::string want;
  } cases[] = {
      {"OSTREL_KOMODO_URL", "https://env.example.com", "https://env.example.com"},
      {"OSTREL_KOMODO_URL", "", "https://file.example.com"},
      {"OSTREL_KOMODO_URL", std::nullopt, "https://file.example.com"},
      {"ostrel_komodo_url", "https://lower.example.com", "https://file.example.com"},  // the name is upper-cased
  };
  for (const auto& c : cases) {
    Env env;
    if (c.value) env.Set(c.var, *c.value);
    SettingsReader reader;
    reader.Init(home.path(), &env);
    EXPECT_EQ(reader.GetString("komodo_url"), c.want) << c.var << "=" << c.value.value_or("(unset)");
  }
}

TEST(SettingsReaderTest, UnknownHomeReadsNothingNotEvenTheEnvironment) {
  Env env;
  env.Set("OSTREL_KOMODO_URL", "https://env.example.com");
  SettingsReader reader;
  reader.Init(std::nullopt, &env);
  EXPECT_EQ(reader.GetString("komodo_url"), "");
}

TEST(SettingsReaderTest, FirstFileOfTheSearchOrderIsReadAsYaml) {
  TempDir home;
  WriteFile(home / ".ostrel.yaml", "komodo_url: from-yaml\n");
  WriteFile(home / ".ostrel.json", "komodo_url: from-json\n");  // earlier in the order, parsed as YAML
  WriteFile(home / ".ostrel", "komodo_url: from-bare\n");
  Env env;
  SettingsReader reader;
  reader.Init(home.path(), &env);
  EXPECT_EQ(reader.GetString("komodo_url"), "from-json");
  EXPECT_EQ(reader.ConfigFileUsed(), home / ".ostrel.json");
}

TEST(SettingsReaderTest, BrokenFilesAreIgnoredAndReReadSeesChanges) {
  TempDir home;
  Env env;
  SettingsReader reader;
  WriteFile(home / ".ostrel.yaml", "komodo_url: [unclosed\n");
  reader.Init(home.path(), &env);
  EXPECT_EQ(reader.GetString("komodo_url"), "");

  WriteFile(home / ".ostrel.yaml", "~: null key\nkomodo_url: https://k.example.com\ngit_accounts: {}\n");
  reader.ReadInConfig();
  EXPECT_EQ(reader.GetString("komodo_url"), "https://k.example.com");
  EXPECT_EQ(reader.GetString("git_accounts"), "");  // not a text

  // A control byte would end the YAML reader's read there, with the keys before it taken as the whole file.
  WriteFile(home / ".ostrel.yaml", "komodo_url: https://k.example.com\n" + std::string(1, '\x01') + "x: y\n");
  reader.ReadInConfig();
  EXPECT_EQ(reader.GetString("komodo_url"), "");
}

}  // namespace
}  // namespace ostrel::cli
