#include "pkg/komodo/webhook.h"

#include <gtest/gtest.h>

namespace ostrel::komodo {
namespace {

TEST(WebhookTest, StackURLIsTheIdUnderTheBaseWithoutItsTrailingSlashes) {
  EXPECT_EQ(StackWebhookURL("https://komodo.example.com//", "66b2f0", "deploy"),
            "https://komodo.example.com/listener/github/stack/66b2f0/deploy");
  EXPECT_EQ(StackWebhookURL("https://example.com/komodo/", "a b/c", "refresh"),
            "https://example.com/komodo/listener/github/stack/a%20b%2Fc/refresh");
}

TEST(WebhookTest, ListenerTargetsAsKomodoRoutesThem) {
  const std::string base = "https://example.com/komodo/";
  auto t = ParseListenerURL(base, "https://EXAMPLE.com/komodo/listener/github/stack/paper%20less%2Fx/deploy?a=1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->integration, "github");
  EXPECT_EQ(t->target, "paper less/x");
  EXPECT_TRUE(IsStackListener(*t, "id1", "paper less/x"));
  EXPECT_FALSE(IsStackListener(*t, "id1", "paper less"));
  EXPECT_TRUE(IsStackListener(*ParseListenerURL(base, base + "listener/github/stack/id1/refresh"), "id1", "n"));

  // Not under this base's listener, or not a route Komodo has for a stack push.
  for (const char* url : {"https://example.com/listener/github/stack/id1/deploy",
                          "https://example.com/komodox/listener/github/stack/id1/deploy",
                          "https://example.com.evil/komodo/listener/github/stack/id1/deploy",
                          "http://example.com/komodo/listener/github/stack/id1/deploy",
                          "https://example.com/komodo/listener/github/stack"}) {
    auto p = ParseListenerURL(base, url);
    EXPECT_TRUE(!p || !IsStackListener(*p, "id1", "n")) << url;
  }
  for (const char* url : {"https://example.com/komodo/listener/gitlab/stack/id1/deploy",
                          "https://example.com/komodo/listener/github/stack/id1/build",
                          "https://example.com/komodo/listener/github/stack/id1/deploy/",
                          "https://example.com/komodo/listener/github/stack/id%1/deploy"}) {
    auto p = ParseListenerURL(base, url);
    ASSERT_TRUE(p) << url;
    EXPECT_TRUE(NamesStack(*p));
    EXPECT_FALSE(IsStackListener(*p, "id1", "n")) << url;
  }
  auto build = ParseListenerURL(base, "https://example.com/komodo/listener/github/build/b1");
  ASSERT_TRUE(build);
  EXPECT_FALSE(NamesStack(*build));
}

TEST(WebhookTest, ProviderHostMatchesAnAccountsURL) {
  struct Case {
    const char* provider;
    const char* url;
    bool match;
  } cases[] = {
      {"git.example.org", "https://git.example.org", true},
      {"Git.Example.ORG", "https://git.example.org/", true},
      {"git.example.org", "https://git.example.org:3000", true},  // one side names no port
      {"git.example.org:3000", "https://git.example.org", true},
      {"git.example.org:3000", "http://git.example.org:3000/gitea", true},
      {"git.example.org:3000", "http://git.example.org:3001", false},
      {"git.example.org", "https://example.org", false},
      {"example.org", "https://git.example.org", false},
      {"github.com", "https://api.github.com", true},
      {"", "https://api.github.com", true},  // Komodo's default provider
      {"github.com", "https://ghe.example.com/api/v3", false},
      {"https://git.example.org/", "https://git.example.org", true},
      {"git.example.org", "https://user@git.example.org", true},
      {"git.example.org", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProviderMatchesURL(c.provider, c.url), c.match) << c.provider << " vs " << c.url;
  }
}

}  // namespace
}  // namespace ostrel::komodo
