#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/secret/keyring.h"
#include "pkg/secret/secret.h"
#include "support/process.h"

namespace ostrel::secret {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// A stand-in `security` that records its arguments and input and answers as the test tells it.
class SecurityKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir / "security",
              "#!/bin/sh\n"
              "d='" + dir.path() + "'\n"
              "printf '%s\\n' \"$@\" > \"$d/args\"\n"
              "cat > \"$d/stdin\"\n"
              "[ -f \"$d/stdout\" ] && cat \"$d/stdout\"\n"
              "[ -f \"$d/stderr\" ] && cat \"$d/stderr\" >&2\n"
              "exit $(cat \"$d/exit\" 2>/dev/null || echo 0)\n",
              0755);
    env.Set("PATH", "/usr/bin:/bin");
    keyring = NewSecurityKeyring(env, std::chrono::seconds(20), dir / "security");
  }
  void answer(const std::string& out, int exit_code = 0, const std::string& err = "") {
    WriteFile(dir / "stdout", out);
    WriteFile(dir / "stderr", err);
    WriteFile(dir / "exit", std::to_string(exit_code));
  }
  bool ran() const { return std::filesystem::exists(dir / "args"); }

  testing::TempDir dir;
  Env env;
  std::unique_ptr<Keyring> keyring;
};

TEST_F(SecurityKeyringTest, SetSendsTheCommandOnStandardInputOnly) {
  Store store(keyring.get(), &env);
  ASSERT_TRUE(store.SetSecret("git:work:token", "hello"));
  EXPECT_EQ(ReadFile(dir / "args"), "-i\n");
  EXPECT_EQ(ReadFile(dir / "stdin"),
            "add-generic-password -U -s \"ostrel\" -a \"git:work:token\" -w \"ostrel-base64:aGVsbG8=\"\n");
}

TEST_F(SecurityKeyringTest, GetAndDeleteAddressTheItemByServiceAndAccount) {
  Store store(keyring.get(), &env);
  answer("ostrel-base64:aGVsbG8=\n");
  EXPECT_EQ(store.GetSecret("komodo:key").value(), "hello");
  EXPECT_EQ(ReadFile(dir / "stdin"), "find-generic-password -s \"ostrel\" -a \"komodo:key\" -w\n");

  answer("keychain: \"/Users/u/Library/Keychains/login.keychain-db\"\n");
  ASSERT_TRUE(store.DeleteSecret("komodo:key"));
  EXPECT_EQ(ReadFile(dir / "stdin"), "delete-generic-password -s \"ostrel\" -a \"komodo:key\"\n");
  EXPECT_EQ(ReadFile(dir / "args"), "-i\n");
}

TEST_F(SecurityKeyringTest, AccountsAreQuotedForTheToolsLineReader) {
  ASSERT_TRUE(keyring->Delete("ostrel", "git:a \"b\" \\c 'd':token"));
  EXPECT_EQ(ReadFile(dir / "stdin"), "delete-generic-password -s \"ostrel\" -a \"git:a \\\"b\\\" \\\\c 'd':token\"\n");
}

TEST_F(SecurityKeyringTest, ExitStatusOfItemNotFoundIsNotFound) {
  answer("", 44, "security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.\n");
  auto got = keyring->Get("ostrel", "k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "secret not found in keyring");
  EXPECT_TRUE(got.error().Is(ErrorCode::kNotFound));
  auto deleted = keyring->Delete("ostrel", "k");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().Is(ErrorCode::kNotFound));
}

TEST_F(SecurityKeyringTest, OtherFailuresCarryTheToolsMessage) {
  answer("", 36,
         "security: SecKeychainItemCreateFromContent (<default>): User interaction is not allowed.\n"
         "add-generic-password: returned 36\n");
  auto s = keyring->Set("ostrel", "k", "ostrel-base64:eA==");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "system keyring unavailable (SecKeychainItemCreateFromContent (<default>): User interaction is not "
            "allowed.)");
  EXPECT_TRUE(s.error().Is(ErrorCode::kKeyringUnavailable));

  answer("", 3);
  EXPECT_EQ(keyring->Get("ostrel", "k").error().message(), "system keyring unavailable (security exited with status 3)");
}

TEST_F(SecurityKeyringTest, UnsafeOrOversizedCommandsNeverRunTheTool) {
  struct Case {
    const char* name;
    std::string account, password, message;
  };
  for (const auto& c : std::vector<Case>{
           {"line break in the account", "git:a\nb:token", "x", "keychain accounts cannot contain line breaks or NUL characters"},
           {"carriage return", "git:a\rb:token", "x", "keychain accounts cannot contain line breaks or NUL characters"},
           {"empty account", "", "x", "keychain accounts cannot be empty"},
           {"password too big", "k", std::string(kMaxPasswordBytes + 1, 'x'), "data passed to Set was too big"},
           {"line too long", std::string(1500, 'a'), std::string(kMaxPasswordBytes, 'x'), "data passed to Set was too big"},
       }) {
    auto s = keyring->Set("ostrel", c.account, c.password);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.message) << c.name;
    EXPECT_FALSE(ran()) << c.name;
  }
  EXPECT_FALSE(keyring->Get("ostrel", "a\nb"));
  EXPECT_FALSE(keyring->Delete("ostrel", ""));
  // An account name past the tool's line buffer would smuggle its tail in as a second command.
  std::string long_account = "git:" + std::string(4100, 'a') + ":token";
  EXPECT_FALSE(keyring->Get("ostrel", long_account));
  EXPECT_FALSE(keyring->Delete("ostrel", long_account));
  EXPECT_FALSE(ran());
}

TEST(SecurityKeyring, OnlyTheSystemsToolIsEverRun) {
  testing::TempDir dir;
  WriteFile(dir / "security", "#!/bin/sh\ntouch '" + dir.path() + "/ran'\nexit 44\n", 0755);
  Env env;
  env.Set("PATH", dir.path() + ":/usr/bin:/bin");
  auto keyring = NewSecurityKeyring(env);
  auto got = keyring->Get("ostrel-test-unused", "k");  // a service nothing uses: harmless on a real keychain
  ASSERT_FALSE(got);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  if (access("/usr/bin/security", X_OK) != 0) {
    EXPECT_TRUE(got.error().Is(ErrorCode::kKeyringUnavailable));
    EXPECT_EQ(got.error().message(),
              "system keyring unavailable (cannot run /usr/bin/security: No such file or directory)");
  }
}

TEST(SecurityKeyring, ToolThatHangsIsStoppedAtTheTimeLimit) {
  testing::TempDir dir;
  WriteFile(dir / "security", "#!/bin/sh\nexec sleep 30\n", 0755);
  Env env;
  env.Set("PATH", "/usr/bin:/bin");
  auto keyring = NewSecurityKeyring(env, std::chrono::milliseconds(300), dir / "security");
  auto got = keyring->Get("ostrel", "k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "system keyring unavailable (the security tool did not answer in time)");
}

}  // namespace
}  // namespace ostrel::secret
