#include "pkg/git/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::git {
namespace {

using ::testing::HasSubstr;

TEST(NewClient, CleansTheURLAndInfersTheDialect) {
  struct Case {
    std::string url, type;
    std::string wantURL, wantType;
  } cases[] = {
      {"https://git.example.com///", "gitea", "https://git.example.com", "gitea"},
      {"", "github", "https://api.github.com", "github"},
      {"/", "github", "https://api.github.com", "github"},
      {"", "", "", "gitea"},
      {"https://api.github.com/", "", "https://api.github.com", "github"},
      {"https://ghe.corp/api/v3?via=github.com", "", "https://ghe.corp/api/v3?via=github.com", "github"},
      {"https://GitHub.com", "", "https://GitHub.com", "gitea"},  // the host test is case-sensitive
      {"https://code.example.org", "forgejo", "https://code.example.org", "forgejo"},
      {"https://api.github.com", "GitHub", "https://api.github.com", "GitHub"},
  };
  http::Transport transport;
  for (const auto& c : cases) {
    Client client = NewClient(transport, "acct", c.url, "tok", c.type);
    EXPECT_EQ(client.BaseURL, c.wantURL) << c.url << " " << c.type;
    EXPECT_EQ(client.ProviderType, c.wantType) << c.url << " " << c.type;
    EXPECT_EQ(client.IsGitHub(), c.wantType == "github") << c.url << " " << c.type;
    EXPECT_EQ(client.AccountName, "acct");
    EXPECT_EQ(client.Token, "tok");
  }
}

TEST(LinkHeader, FindsTheNextRelationOnly) {
  struct Case {
    std::string header;
    bool next;
  } cases[] = {
      {R"(<https://api.github.com/user/repos?page=2>; rel="next", <https://api.github.com/user/repos?page=5>; rel="last")",
       true},
      {R"(<https://api.github.com/user/repos?page=1>; rel="prev", <https://api.github.com/user/repos?page=1>; rel="first")",
       false},
      {R"(<https://git.example.com/api/v1/user/repos?limit=50&page=2>; rel="next",<https://git.example.com/api/v1/user/repos?limit=50&page=3>; rel="last")",
       true},
      {R"(<https://x/a?q=1,2;rel="next">; rel="last")", false},  // "," and ";" inside the address
      {R"(<https://x/a>; title="a, rel=next"; rel="prev")", false},
      {R"(<https://x/a>; rel=next)", true},
      {R"(<https://x/a>; REL="Next")", true},
      {R"(<https://x/a>; rel="prev next")", true},
      {R"(<https://x/a>; rel="nextpage")", false},
      {R"(<https://x/a>)", false},
      {"", false},
      {"garbage; rel=\"next\"", false},
      {R"(<https://x/a; rel="next")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasNextLink(c.header), c.next) << c.header;

  http::Response res;
  res.headers = {{"Content-Type", "application/json"}, {"link", R"(<https://x/2>; rel="last")"},
                 {"LINK", R"(<https://x/2>; rel="next")"}};
  EXPECT_TRUE(HasNextLink(res));
}

TEST(Hook, TargetURLPrefersTheConfigsURL) {
  struct Case {
    std::map<std::string, std::string> config;
    std::string url, want;
  } cases[] = {
      {{{"url", "https://ci.example.com/hook"}}, "https://api.github.com/repos/a/b/hooks/1",
       "https://ci.example.com/hook"},
      {{{"url", ""}}, "https://own", "https://own"},
      {{}, "https://own", "https://own"},
      {{{"content_type", "json"}}, "", ""},
  };
  for (const auto& c : cases) {
    Hook h;
    h.Config = c.config;
    h.URL = c.url;
    EXPECT_EQ(h.TargetURL(), c.want);
  }
}

TEST(Repository, EitherFlagMeansAutoDelete) {
  for (auto [gitea, github] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    Repository r;
    r.DefaultDeleteBranchAfterMerge = gitea;
    r.DeleteBranchOnMerge = github;
    EXPECT_EQ(r.IsAutoDeleteBranch(), gitea || github);
  }
}

TEST(DecodeHooks, SettingsWrittenAsNumbersOrBooleansAreKeptAsText) {
  // GitHub documents config.insecure_ssl as a string or a number.
  std::vector<Hook> hooks;
  auto s = DecodeHooks(R"([{"id":1,"type":"Repository","name":"web","active":true,"events":["push"],
      "config":{"url":"https://ci.example.com","content_type":"json","insecure_ssl":0,"secret":"********"},
      "updated_at":"2019-06-03T00:57:16Z","created_at":"2019-06-03T00:57:16Z"},
      {"id":2,"config":{"url":"https://b","insecure_ssl":true,"weight":1.5}}])",
                          hooks);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(hooks[0].Config.at("insecure_ssl"), "0");
  EXPECT_EQ(hooks[0].TargetURL(), "https://ci.example.com");
  EXPECT_EQ(hooks[0].Events, std::vector<std::string>{"push"});
  EXPECT_EQ(FormatRFC3339(hooks[0].CreatedAt), "2019-06-03T00:57:16Z");
  EXPECT_EQ(hooks[1].Config.at("insecure_ssl"), "true");
  EXPECT_EQ(hooks[1].Config.at("weight"), "1.5");

  // Other wrong types still fail the whole answer.
  EXPECT_FALSE(DecodeHooks(R"([{"id":"1"}])", hooks).has_value());
  EXPECT_FALSE(DecodeHooks(R"([{"config":{"url":{"nested":1}}}])", hooks).has_value());
  EXPECT_FALSE(DecodeHooks(R"([{"updated_at":"yesterday"}])", hooks).has_value());
  EXPECT_TRUE(hooks.empty());
}

}  // namespace
}  // namespace ostrel::git
