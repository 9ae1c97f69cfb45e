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

TEST(WebhookTest, EveryKindsAddressAndWhatAHookNames) {
  const std::string base = "https://komodo.example.com:443/";
  EXPECT_EQ(WebhookURL(base, ResourceKind::kBuild, "a b", ""), "https://komodo.example.com:443/listener/github/build/a%20b");
  EXPECT_EQ(WebhookURL(base, ResourceKind::kSync, "s", "sync"), "https://komodo.example.com:443/listener/github/sync/s/sync");
  struct Case {
    std::string url;
    std::optional<ResourceKind> kind;
  } cases[] = {
      {"https://komodo.example.com/listener/github/build/b", ResourceKind::kBuild},
      {"https://komodo.example.com/listener/gitlab/repo/r/pull", ResourceKind::kRepo},
      {"https://komodo.example.com:443/listener/github/procedure/p/__ANY__", ResourceKind::kProcedure},
      {"https://komodo.example.com/listener/github/action/a/main", ResourceKind::kAction},
      {"https://komodo.example.com/listener/github/build/b/extra", std::nullopt},
      {"https://komodo.example.com/listener/github/sync/s", std::nullopt},
      {"https://komodo.example.com/listener/bitbucket/stack/s/deploy", std::nullopt},
      {"https://komodo.example.com:8443/listener/github/stack/s/deploy", std::nullopt},
      {"http://komodo.example.com/listener/github/stack/s/deploy", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = ListenerTargetOf(base, c.url);
    EXPECT_EQ(t ? std::optional(t->Kind) : std::nullopt, c.kind) << c.url;
  }
  EXPECT_TRUE(SameBase("http://k.example.com:80/", "HTTP://K.example.com"));
  EXPECT_FALSE(SameBase("https://k.example.com/a", "https://k.example.com"));
  EXPECT_EQ(ListenerBaseOf("https://old.example.com:9120/x/listener/github/stack/s/deploy?y"),
            "https://old.example.com:9120/x");
  EXPECT_EQ(GitHostOf("https://api.github.com"), "github.com");
  EXPECT_EQ(GitHostOf("http://127.0.0.1:3000/api/v1"), "127.0.0.1:3000");
}

TEST(WebhookTest, BranchFiltersMatchAsGiteaGlobsDo) {
  struct Case {
    const char* filter;
    const char* branch;
    bool allows;
  } cases[] = {
      {"", "main", true},           {"*", "anything/at/all", true}, {"main", "main", true},
      {"main", "mainline", false},  {"release/*", "release/1.2", true}, {"release/*", "main", false},
      {"{main,dev}", "dev", true},  {"{main,dev}", "feature", false}, {"{main,rel-{a,b}}", "rel-b", true},
      {"ma?n", "main", true},       {"[a-c]x", "bx", true},            {"[!a-c]x", "bx", false},
      {"\\*", "*", true},           {"\\*", "a", false},               {"{main", "main", false},
      {"[main", "main", false},
  };
  for (const auto& c : cases) EXPECT_EQ(BranchFilterAllows(c.filter, c.branch), c.allows) << c.filter << " " << c.branch;

  // A filter is the server's text: no pattern may take more than a bounded amount of work.
  std::string stars;
  for (int i = 0; i < 30; ++i) stars += "*a";
  EXPECT_EQ(BranchFilterAllows(stars + "b", std::string(200, 'a')), false);
  EXPECT_EQ(BranchFilterAllows(std::string(600, '{') + "main" + std::string(600, '}'), "main"), std::nullopt);
  EXPECT_EQ(BranchFilterAllows(std::string(500, '{') + "main" + std::string(500, '}'), "main"), true);
  std::string groups;
  for (int i = 0; i < 8; ++i) groups += "{a,b}";
  EXPECT_EQ(BranchFilterAllows(groups, "abbaabba"), true);  // 256 forms: still evaluated
  EXPECT_EQ(BranchFilterAllows(groups + "{a,b}", "abbaabbab"), std::nullopt);
  EXPECT_EQ(BranchFilterAllows(std::string(100000, 'x'), "main"), std::nullopt);
}

TEST(WebhookTest, GitLabBranchFiltersMatchAsGitLabDoes) {
  const std::optional<bool> unknown;
  struct Case {
    const char* strategy;
    const char* filter;
    const char* branch;
    std::optional<bool> allows;
  } cases[] = {
      // No filter, or a strategy that ignores it.
      {"wildcard", "", "main", true},
      {"regex", "", "main", true},
      {"all_branches", "release/*", "main", true},
      // Wildcards: "*" is any run, "/" included; nothing else is special.
      {"wildcard", "main", "main", true},
      {"wildcard", "main", "mainline", false},
      {"wildcard", "release/*", "release/1.2/hotfix", true},
      {"wildcard", "release/*", "main", false},
      {"wildcard", "*-stable", "15-0-stable", true},
      {"wildcard", "*", "any/thing", true},
      {"wildcard", "a*b*c", "aXbYbZc", true},
      {"wildcard", "a*b*c", "aXbYcZ", false},
      {"wildcard", "ma?n", "main", false},
      {"wildcard", "{main,dev}", "dev", false},
      {"wildcard", "[m]ain", "main", false},
      // An expression is not evaluated here, and a strategy GitLab does not have is not known either.
      {"regex", "main", "main", unknown},
      {"regex", "^main$", "dev", unknown},
      {"branches", "main", "main", unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GitLabBranchFilterAllows(c.strategy, c.filter, c.branch), c.allows)
        << c.strategy << " " << c.filter << " " << c.branch;
  }
}

TEST(WebhookTest, AResourcesVerdictTakesItsBestHook) {
  const std::string base = "https://komodo.example.com";
  Resource r{ResourceKind::kRepo, "id1", "tools", "git.example.org", "ops/tools", "dev", true, ""};
  auto hook = [&](std::int64_t id, std::string url, bool active = true, std::string filter = "") {
    return ObservedHook{id, std::move(url), active, std::move(filter), ""};
  };
  auto regex = [&](std::int64_t id, std::string filter) {
    return ObservedHook{id, base + "/listener/github/repo/id1/pull", true, std::move(filter), "regex"};
  };
  auto gitlab = [&](std::int64_t id, std::string filter) {
    return ObservedHook{id, base + "/listener/github/repo/id1/pull", true, std::move(filter), "wildcard"};
  };
  const std::string pull = base + "/listener/github/repo/id1/pull";
  const std::string clone = base + "/listener/github/repo/tools/clone";
  struct Case {
    const char* name;
    std::vector<ObservedHook> hooks;
    std::string action;
    HookState want;
    std::int64_t hook;
  } cases[] = {
      {"none", {}, "", HookState::kMissing, 0},
      {"ok beats the rest", {hook(1, pull, false), hook(2, clone, true, "main"), hook(3, pull)}, "", HookState::kOK, 3},
      {"filtered beats wrong action", {hook(1, clone), hook(2, pull, true, "main")}, "pull",
       HookState::kBranchFiltered, 2},
      {"wrong action beats inactive", {hook(1, pull, false), hook(2, clone)}, "pull", HookState::kWrongAction, 2},
      {"inactive", {hook(1, pull, false)}, "", HookState::kInactive, 1},
      {"old base", {hook(4, "https://old.example.com/listener/github/repo/tools/pull")}, "", HookState::kOldBase, 4},
      {"another kind is none", {hook(1, base + "/listener/github/stack/id1/deploy")}, "", HookState::kMissing, 0},
      {"a filter not known beats filtered", {hook(1, pull, true, "main"), regex(2, "^[d]ev$")}, "",
       HookState::kFilterUnknown, 2},
      {"ok beats a filter not known", {regex(1, "^[d]ev$"), hook(2, pull)}, "", HookState::kOK, 2},
      {"a GitLab wildcard is not a Gitea glob", {gitlab(1, "{dev,main}")}, "", HookState::kBranchFiltered, 1},
  };
  for (const auto& c : cases) {
    Verdict v = Classify(r, c.hooks, base, c.action);
    EXPECT_EQ(v.State, c.want) << c.name;
    EXPECT_EQ(v.Hook ? v.Hook->ID : 0, c.hook) << c.name;
  }
  r.WebhookEnabled = false;
  EXPECT_EQ(Classify(r, {hook(4, "https://old.example.com/listener/github/repo/tools/pull")}, base, "").State,
            HookState::kDisabled);
  EXPECT_EQ(Classify(r, {hook(3, pull)}, base, "").State, HookState::kOK);
}

}  // namespace
}  // namespace ostrel::komodo
