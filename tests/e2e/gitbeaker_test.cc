// A real GitLab client, @gitbeaker/rest, against the fake server's GitLab dialect: listing past 100 projects,
// projects by full path and by number, paged hooks, a hook with its token, an update, a namespace, a creation into
// a subgroup, the user, a refused token and a missing project. scripts/install-deps.sh installs the client with
// npm into tests/gitbeaker; without it (or without node) the test is skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_forge.h"
#include "support/process.h"

namespace ostrel {
namespace {

using nlohmann::json;
using testing::FakeForge;
using testing::GitRepo;
using testing::GitSeed;

// `name` found on PATH, or empty.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

TEST(GitbeakerAgainstTheFake, AGitLabClientGetsWhatItExpects) {
  const std::string dir = std::string(OSTREL_SOURCE_DIR) + "/tests/gitbeaker";
  std::string node = onPath("node");
  if (node.empty()) GTEST_SKIP() << "node is not on PATH: the @gitbeaker/rest check is skipped";
  if (!std::filesystem::exists(dir + "/node_modules/@gitbeaker/rest/package.json")) {
    GTEST_SKIP() << "@gitbeaker/rest is not installed in tests/gitbeaker (scripts/install-deps.sh installs it "
                    "when npm can reach its registry): the check is skipped";
  }
  std::vector<std::string> hooks;
  for (int i = 0; i < 35; ++i) hooks.push_back("https://h.example.com/" + std::to_string(i));
  std::vector<json> repos = {GitRepo("Docker/sub", "app", hooks, {{"visibility", "internal"}})};
  for (int i = 0; i < 120; ++i) repos.push_back(GitRepo("gl", "r" + std::to_string(i)));
  FakeForge fake(GitSeed("gitlab", {{"gl", "t-gl", {"Docker", "Docker/sub"}}}, repos));

  testing::RunOptions o;
  o.env = {{"PATH", "/usr/bin:/bin"}, {"GITLAB_HOST", fake.URL()}, {"GITLAB_TOKEN", "t-gl"}};
  o.cwd = dir;
  o.timeout = std::chrono::seconds(60);
  auto r = testing::Run({node, "client.mjs"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json got = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(got.is_object()) << r.out;
  EXPECT_EQ(got["projects"], 121) << "past 100, by the Link header";
  EXPECT_EQ(got["nested"], json::array({"Docker/sub/app"}));
  EXPECT_EQ(got["shown"], json({{"visibility", "internal"}, {"namespace", "Docker/sub"}, {"path", "app"}}));
  EXPECT_EQ(got["sameByNumber"], true);
  EXPECT_EQ(got["hooks"], 35) << "20 a page by default";
  EXPECT_EQ(got["added"], json({{"url", "https://k.example.com/listener/gitlab/stack/x/deploy"},
                                {"push", true},
                                {"ssl", true},
                                {"tokenShown", false}}));
  EXPECT_EQ(got["afterRemove"], 35);
  EXPECT_EQ(got["edited"], true);
  EXPECT_EQ(got["namespace"], json({{"kind", "group"}, {"fullPath", "Docker/sub"}}));
  EXPECT_EQ(got["created"], json({{"fullPath", "Docker/sub/made"}, {"visibility", "internal"}}));
  EXPECT_EQ(got["user"], "gl");
  EXPECT_EQ(got["refused"], 401);
  EXPECT_EQ(got["missing"], 404);
}

}  // namespace
}  // namespace ostrel
