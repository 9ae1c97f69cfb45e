// A test fixture: the App of AppTest, and a fake server with a Gitea, a GitHub and a GitLab side whose accounts it
// configures.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/app_test.h"
#include "support/fake_forge.h"

namespace ostrel::cmd {

class ForgeAppTest : public AppTest {
 protected:
  ForgeAppTest() { app.http_options.timeout = std::chrono::seconds(5); }

  // Gitea users ops and ops2 (tokens t-gitea, t-gitea2; both members of Docker), GitHub user octo (t-github) and
  // GitLab user gl (t-gitlab; member of the groups Docker and Docker/sub).
  void seed(std::vector<nlohmann::json> gitea, std::vector<nlohmann::json> github = {},
            nlohmann::json giteaOptions = nlohmann::json::object(),
            nlohmann::json githubOptions = nlohmann::json::object(), std::vector<nlohmann::json> gitlab = {},
            nlohmann::json gitlabOptions = nlohmann::json::object()) {
    nlohmann::json s = testing::GitSeed("gitea", {{"ops", "t-gitea", {"Docker"}}, {"ops2", "t-gitea2", {"Docker"}}},
                                        std::move(gitea), std::move(giteaOptions));
    s.update(testing::GitSeed("github", {{"octo", "t-github", {}}}, std::move(github), std::move(githubOptions)));
    s.update(testing::GitSeed("gitlab", {{"gl", "t-gitlab", {"Docker", "Docker/sub"}}}, std::move(gitlab),
                              std::move(gitlabOptions)));
    fake.Seed(s);
    fake.Reset();
  }
  // The settings file with these accounts of the fake ("github..." of the GitHub dialect, "gitlab..." of GitLab's at
  // its /api/v4, the others of Gitea's: gitea2 is ops2); the first is the default. Their tokens come from the environment. `elsewhere` gives some of
  // them another server's URL.
  void accounts(const std::vector<std::string>& names, const std::map<std::string, std::string>& elsewhere = {}) {
    std::string yaml = "default_git_account: " + names.at(0) + "\ngit_accounts:\n";
    for (const auto& n : names) {
      std::string type = n.starts_with("github") ? "github" : n.starts_with("gitlab") ? "gitlab" : "gitea";
      auto other = elsewhere.find(n);
      yaml += "    " + n + ":\n        type: " + type + "\n        url: " +
              (other == elsewhere.end() ? fake.URL() + (type == "gitlab" ? "/api/v4" : "") : other->second) + "\n";
    }
    testing::WriteFile(path(), yaml);
    app.env.Set("OSTREL_GIT_GITEA_TOKEN", "t-gitea");
    app.env.Set("OSTREL_GIT_GITEA2_TOKEN", "t-gitea2");
    app.env.Set("OSTREL_GIT_GITHUB_TOKEN", "t-github");
    app.env.Set("OSTREL_GIT_GITLAB_TOKEN", "t-gitlab");
  }

  testing::FakeForge fake;
};

}  // namespace ostrel::cmd
