#include "pkg/secret/secret.h"

#include <gtest/gtest.h>

#include "support/memory_keyring.h"

namespace ostrel::secret {
namespace {

TEST(OverrideName, FollowsTheKey) {
  struct Case {
    std::string key, name;
  };
  for (const auto& c : std::vector<Case>{
           {"komodo:key", "OSTREL_KOMODO_KEY"},
           {"komodo:secret", "OSTREL_KOMODO_SECRET"},
           {"git:work:token", "OSTREL_GIT_WORK_TOKEN"},
           {"git:my-gitea:token", "OSTREL_GIT_MY_GITEA_TOKEN"},
           {"git:a.b:token", "OSTREL_GIT_A.B_TOKEN"},  // the dot stays: only ":" and "-" change
           {"git:Work_2 x:token", "OSTREL_GIT_WORK_2 X_TOKEN"},
           {"git:müller:token", "OSTREL_GIT_MÜLLER_TOKEN"},
           {"git:straße-ÿ:token", "OSTREL_GIT_STRAßE_Ÿ_TOKEN"},
           {"git:ωмега:token", "OSTREL_GIT_ΩМЕГА_TOKEN"},
           {"git:日本:token", "OSTREL_GIT_日本_TOKEN"},
           {"git:\xff\xfe-x:token", "OSTREL_GIT_\xff\xfe_X_TOKEN"},  // bytes that are no UTF-8 stay as they are
       }) {
    EXPECT_EQ(OverrideName(c.key), c.name) << c.key;
  }
}

TEST(Encoding, RoundTripsAnyBytesThroughTheBase64Form) {
  for (std::string value : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                            std::string("  padded token \n"), std::string("\0\xff\x80 binary", 11),
                            std::string("ghp_0123456789abcdefABCDEF"), std::string("ünïcödé")}) {
    std::string encoded = Encode(value);
    EXPECT_TRUE(encoded.starts_with("ostrel-base64:")) << encoded;
    auto decoded = Decode(encoded);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, value);
  }
  EXPECT_EQ(Encode("hello"), "ostrel-base64:aGVsbG8=");
  EXPECT_EQ(Encode("hi"), "ostrel-base64:aGk=");
  EXPECT_EQ(Encode(""), "ostrel-base64:");
}

TEST(Encoding, DecodesEveryStoredForm) {
  struct Case {
    std::string stored, value;
  };
  for (const auto& c : std::vector<Case>{
           {"ostrel-base64:aGVsbG8=", "hello"},
           {"  ostrel-base64:aGVsbG8=\n", "hello"},  // the stored form is trimmed first
           {"ostrel-base64:IHNwYWNlZCA=", " spaced "},
           {"ostrel-hex:68656c6c6f", "hello"},
           {"ostrel-hex:48454C4C4F", "HELLO"},
           {"ostrel-hex:", ""},
           {"plain-token", "plain-token"},
           {"  plain with spaces \t", "plain with spaces"},  // written by another tool: spaces are lost
           {"other-base64:aGVsbG8=", "other-base64:aGVsbG8="},
       }) {
    auto decoded = Decode(c.stored);
    ASSERT_TRUE(decoded) << c.stored;
    EXPECT_EQ(*decoded, c.value) << c.stored;
  }
}

TEST(Encoding, BrokenFormsFailWithoutShowingThePassword) {
  for (std::string stored : {"ostrel-base64:aGVsbG8", "ostrel-base64:a$Vs", "ostrel-base64:aG=s",
                             "ostrel-base64:a===", "ostrel-hex:abc", "ostrel-hex:zz"}) {
    auto decoded = Decode(stored);
    ASSERT_FALSE(decoded) << stored;
    EXPECT_EQ(decoded.error().message().find(stored.substr(stored.find(':') + 1)), std::string::npos);
  }
}

class StoreTest : public ::testing::Test {
 protected:
  MemoryKeyring keyring;
  Env env;
  Store store{&keyring, &env};
};

TEST_F(StoreTest, WritesTheEncodedFormUnderTheService) {
  ASSERT_TRUE(store.SetSecret("git:work:token", "tok"));
  EXPECT_EQ(keyring.items.at({"ostrel", "git:work:token"}), Encode("tok"));
  ASSERT_TRUE(store.SetSecret("git:work:token", "second"));
  EXPECT_EQ(keyring.items.size(), 1u);
  EXPECT_EQ(store.GetSecret("git:work:token").value(), "second");
}

TEST_F(StoreTest, EmptyValuesAndSurroundingSpacesSurvive) {
  ASSERT_TRUE(store.SetSecret("k", ""));
  auto empty = store.GetSecret("k");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  ASSERT_TRUE(store.SetSecret("k", "  tok  "));
  EXPECT_EQ(store.GetSecret("k").value(), "  tok  ");
}

TEST_F(StoreTest, EmptyKeyTouchesNothing) {
  auto s = store.SetSecret("", "v");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "secret key cannot be empty");
  EXPECT_EQ(keyring.calls, 0);
}

TEST_F(StoreTest, OverrideWinsWithoutAskingTheKeyring) {
  keyring.items[{"ostrel", "git:work:token"}] = Encode("from-keyring");
  env.Set("OSTREL_GIT_WORK_TOKEN", "from-env");
  EXPECT_EQ(store.GetSecret("git:work:token").value(), "from-env");
  EXPECT_EQ(keyring.calls, 0);

  env.Set("OSTREL_GIT_WORK_TOKEN", "");  // set but empty counts as unset
  EXPECT_EQ(store.GetSecret("git:work:token").value(), "from-keyring");

  ASSERT_TRUE(store.DeleteSecret("git:work:token"));  // deleting ignores the environment
  EXPECT_TRUE(keyring.items.empty());
}

TEST_F(StoreTest, LookupSaysWhereTheSecretCameFrom) {
  keyring.items[{"ostrel", "git:work:token"}] = Encode("from-keyring");
  auto found = store.LookupSecret("git:work:token");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->value, "from-keyring");
  EXPECT_EQ(found->source, Source::kKeyring);
  env.Set("OSTREL_GIT_WORK_TOKEN", "from-env");
  found = store.LookupSecret("git:work:token");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->value, "from-env");
  EXPECT_EQ(found->source, Source::kVariable);
}

TEST_F(StoreTest, CheckKeyringOnlyReadsAndTakesNotFoundAsAnAnswer) {
  EXPECT_TRUE(store.CheckKeyring());
  EXPECT_TRUE(keyring.items.empty());
  EXPECT_EQ(keyring.calls, 1);
  keyring.fail_with = "system keyring unavailable (no D-Bus session bus)";
  keyring.fail_code = ErrorCode::kKeyringUnavailable;
  auto s = store.CheckKeyring();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "system keyring unavailable (no D-Bus session bus)");
}

TEST_F(StoreTest, MissingItemsReportNotFound) {
  auto got = store.GetSecret("git:none:token");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "secret not found in keyring");
  EXPECT_TRUE(got.error().Is(ErrorCode::kNotFound));
  auto deleted = store.DeleteSecret("git:none:token");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().Is(ErrorCode::kNotFound));
}

TEST_F(StoreTest, UndecodableItemIsAnError) {
  keyring.items[{"ostrel", "k"}] = "ostrel-hex:xyz";
  EXPECT_FALSE(store.GetSecret("k"));
}

TEST_F(StoreTest, UnavailableKeyringNamesTheVariableToUseInstead) {
  keyring.fail_with = "system keyring unavailable (no D-Bus session bus)";
  keyring.fail_code = ErrorCode::kKeyringUnavailable;
  auto s = store.SetSecret("git:my-gitea:token", "tok");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "system keyring unavailable (no D-Bus session bus): set OSTREL_GIT_MY_GITEA_TOKEN instead");
  EXPECT_TRUE(s.error().Is(ErrorCode::kKeyringUnavailable));
  EXPECT_EQ(store.GetSecret("komodo:key").error().message(),
            "system keyring unavailable (no D-Bus session bus): set OSTREL_KOMODO_KEY instead");

  keyring.fail_with = "some other failure";  // other errors pass unchanged
  keyring.fail_code = ErrorCode::kNone;
  EXPECT_EQ(store.SetSecret("k", "v").error().message(), "some other failure");
}

TEST_F(StoreTest, TooLargeItemsAreRefusedBeforeStoring) {
  ASSERT_TRUE(store.SetSecret("k", std::string(2000, 'x')));
  auto s = store.SetSecret("k", std::string(kMaxPasswordBytes, 'x'));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "data passed to Set was too big");
  EXPECT_EQ(store.GetSecret("k").value(), std::string(2000, 'x'));
}

}  // namespace
}  // namespace ostrel::secret
