// The progress line of long fan-outs: on a real pseudo-terminal only, erased before the results, and never changing
// what a pipe receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/fake_forge.h"
#include "support/process.h"

namespace ostrel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeForge;

// Runs ostrel on a pseudo-terminal until it exits and returns all the terminal showed. With `stdoutFile`, standard
// output goes to that file instead and only standard error is the terminal.
std::string onTerminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                       const std::string& stdoutFile = "") {
  std::vector<std::string> argv = {OSTREL_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::TerminalOptions options;
  options.env = env;
  options.stdout_file = stdoutFile;
  return testing::RunOnTerminal(argv, options).seen;
}

// The terminal's text as a pipe would have had it: line ends as written, progress lines taken out.
std::string withoutProgress(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\r\n") == 0) {
      out += '\n';
      ++i;
    } else if (text[i] == '\r') {
      // "\r<count>\x1b[K" draws the line, "\r\x1b[K" erases it.
      std::size_t end = text.find("\x1b[K", i);
      if (end == std::string::npos) return out + "<unfinished progress line>";
      i = end + 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<nlohmann::json> repos;
    for (int i = 0; i < 200; ++i) {
      repos.push_back(testing::GitRepo("ops", std::string("r").append(std::to_string(i)), {"https://old-ci.example.com"}));
    }
    fake.Seed(testing::GitSeed("gitea", {{"ops", "t-ops", {}}}, repos));
    fake.SetLatency(std::chrono::milliseconds(20));
    testing::WriteFile(home / ".ostrel.yaml",
                       "git_accounts:\n    gitea:\n        type: gitea\n        url: " + fake.URL() + "\n");
    env = testing::BaseEnv(home.path());
    env["OSTREL_GIT_GITEA_TOKEN"] = "t-ops";
    env["TERM"] = "xterm";
  }

  testing::RunResult piped(const std::vector<std::string>& args) {
    testing::RunOptions options;
    options.env = env;
    options.timeout = std::chrono::seconds(30);
    std::vector<std::string> argv = {OSTREL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::Run(argv, options);
  }

  FakeForge fake;
  testing::TempDir home;
  std::map<std::string, std::string> env;
};

TEST_F(ProgressTest, ALongListingCountsOnTheTerminalAndErasesTheLineFirst) {
  std::string seen = onTerminal({"git", "list", "repos"}, env);
  EXPECT_THAT(seen, HasSubstr("\rListing webhooks "));
  EXPECT_THAT(seen, HasSubstr("/200\x1b[K"));
  // The line is gone before the table starts.
  std::size_t erased = seen.rfind("\r\x1b[K");
  std::size_t table = seen.find("REPOSITORY");
  ASSERT_NE(erased, std::string::npos);
  ASSERT_NE(table, std::string::npos);
  EXPECT_LT(erased, table);

  auto r = piped({"git", "list", "repos"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(withoutProgress(seen), r.out) << "the terminal shows what a pipe gets, besides the count";
}

// Every text the progress line showed, in order.
std::vector<std::string> progressTexts(const std::string& seen) {
  std::vector<std::string> texts;
  for (std::size_t at = seen.find('\r'); at != std::string::npos; at = seen.find('\r', at + 1)) {
    std::size_t end = seen.find("\x1b[K", at);
    if (end == std::string::npos) break;
    if (end > at + 1) texts.push_back(seen.substr(at + 1, end - at - 1));
  }
  return texts;
}

// At 300 ms a request, the line says which page of repositories it waits for, then counts the webhook listings
// against the number of repositories all pages gave: neither goes back, and the total never changes.
TEST_F(ProgressTest, ThePagesThenTheWebhooksWithATotalThatStays) {
  std::vector<nlohmann::json> repos;
  for (int i = 0; i < 60; ++i) repos.push_back(testing::GitRepo("ops", "r" + std::to_string(i)));
  fake.Seed(testing::GitSeed("gitea", {{"ops", "t-ops", {}}}, repos, {{"max_page_size", 20}}));
  fake.SetLatency(std::chrono::milliseconds(300));

  std::string seen = onTerminal({"git", "list", "repos"}, env);
  std::vector<std::string> texts = progressTexts(seen);
  int last_page = 0;
  long last_done = -1;
  bool counting = false;
  const std::string pages = "Listing repositories (page ";
  const std::string hooks = "Listing webhooks ";
  for (const auto& t : texts) {
    SCOPED_TRACE(::testing::PrintToString(texts));
    if (t.starts_with(pages)) {
      EXPECT_FALSE(counting) << "a page after the count began: " << t;
      int page = std::atoi(t.c_str() + pages.size());
      EXPECT_EQ(t, pages + std::to_string(page) + ")");
      EXPECT_GE(page, last_page) << t;
      EXPECT_LE(page, 3) << t;
      last_page = page;
    } else {
      ASSERT_TRUE(t.starts_with(hooks)) << t;
      counting = true;
      long done = std::atol(t.c_str() + hooks.size());
      EXPECT_EQ(t, hooks + std::to_string(done) + "/60") << "the total is every repository, from the start";
      EXPECT_GE(done, last_done) << t;
      last_done = done;
    }
  }
  EXPECT_EQ(last_page, 3) << ::testing::PrintToString(texts);
  EXPECT_TRUE(counting) << ::testing::PrintToString(texts);
  EXPECT_GT(seen.rfind("\r\x1b[K"), seen.rfind(hooks)) << "the last count was erased";
  EXPECT_THAT(withoutProgress(seen), HasSubstr("ops/r59"));
}

TEST_F(ProgressTest, DeletionsClearTheLineBeforeEachResult) {
  std::string seen = onTerminal({"git", "webhook", "prune", "--url", "old-ci", "-y"}, env);
  EXPECT_THAT(seen, HasSubstr("\rDeleting webhooks "));
  // Every result line starts on a clean line.
  for (std::size_t at = seen.find("✅ Deleted"); at != std::string::npos; at = seen.find("✅ Deleted", at + 1)) {
    std::string before = seen.substr(at >= 5 ? at - 5 : 0, at >= 5 ? 5 : at);
    EXPECT_TRUE(before.ends_with("\n") || before.ends_with("\x1b[K")) << ::testing::PrintToString(before);
  }
  std::string text = withoutProgress(seen);
  EXPECT_THAT(text, HasSubstr("\nDone: 200 of 200 webhook(s) successfully deleted.\n"));
}

// A page that fails while the line waits for it (and webhooks of the pages before are listed): the line is erased
// before the warning, which stands on a line of its own, shows the server's body escaped, and nothing of the line
// is left on the terminal at the end.
TEST_F(ProgressTest, AWarningNeverSharesTheLineOfTheCount) {
  std::vector<nlohmann::json> repos;
  for (int i = 0; i < 200; ++i) repos.push_back(testing::GitRepo("ops", "r" + std::to_string(i)));
  // Slow webhook answers keep the count going; the last page fails after the count is shown, with a body that
  // would clear the screen and set the window title if it reached the terminal raw.
  nlohmann::json page = testing::GitFault(
      "GET repos", "", {{"status", 502}, {"stall_ms", 500}, {"body", "\x1b[2J\x1b]0;owned\x07" "bad gateway"}});
  page["target"] = "[?&]page=4($|&)";
  nlohmann::json hooks = testing::GitFault("GET hooks", "", {{"stall_ms", 40}, {"json", nlohmann::json::array()}});
  fake.Seed(testing::GitSeed("gitea", {{"ops", "t-ops", {}}}, repos,
                             {{"default_page_size", 50}, {"faults", {page, hooks}}}));
  fake.SetLatency(std::chrono::milliseconds(0));

  std::string seen = onTerminal({"git", "list", "repos"}, env);
  std::size_t warning = seen.find("⚠️  Warning retrieving account 'gitea': ");
  ASSERT_NE(warning, std::string::npos) << ::testing::PrintToString(seen);
  std::size_t count = seen.find("\rListing repositories (page 4)");
  ASSERT_LT(count, warning) << "the line was on the terminal when the page failed";
  std::string before = seen.substr(0, warning);
  EXPECT_TRUE(before.ends_with("\r\x1b[K") || before.ends_with("\n")) << ::testing::PrintToString(before);
  EXPECT_GT(seen.rfind("\r\x1b[K"), seen.rfind("\rListing ")) << "the last line was erased";

  std::string text = withoutProgress(seen);
  EXPECT_THAT(text, HasSubstr("(status 502 Bad Gateway): \\x1b[2J\\x1b]0;owned\\x07bad gateway\n"));
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << ::testing::PrintToString(text);
  EXPECT_EQ(text.find('\x07'), std::string::npos);
}

TEST_F(ProgressTest, NoLineUnlessBothStreamsAreTerminalsNorForScripts) {
  std::string out = home / "out.txt";
  std::string seen = onTerminal({"git", "list", "repos"}, env, out);
  EXPECT_THAT(seen, Not(HasSubstr("Listing webhooks")));
  EXPECT_THAT(testing::ReadFile(out).value_or(""), HasSubstr("REPOSITORY"));

  std::string json = onTerminal({"git", "list", "repos", "-o", "json"}, env);
  EXPECT_THAT(json, Not(HasSubstr("Listing webhooks")));
  EXPECT_THAT(json, HasSubstr("\"repository\""));
}

TEST_F(ProgressTest, ARateLimitWaitIsSaidOnTheLineOrOnStandardError) {
  nlohmann::json limited = {{"status", 429}, {"headers", {{"Retry-After", "1"}}}, {"body", "{}"}};
  auto seed = [&] {
    fake.Seed(testing::GitSeed("gitea", {{"ops", "t-ops", {}}}, {testing::GitRepo("ops", "site", {"https://a"})},
                               {{"faults", {testing::GitFault("GET hooks", "", limited, 1)}}}));
  };
  seed();
  auto r = piped({"git", "webhook", "list", "ops/site"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "rate limited by 127.0.0.1: waiting 1 s\n");
  EXPECT_THAT(r.out, HasSubstr("https://a"));
  EXPECT_EQ(fake.GetCounters().Route("GET hooks").requests, 2);

  seed();
  std::string seen = onTerminal({"git", "webhook", "list", "ops/site"}, env);
  std::size_t note = seen.find("\rrate limited by 127.0.0.1: waiting 1 s\x1b[K");
  ASSERT_NE(note, std::string::npos) << seen;
  std::size_t erased = seen.find("\r\x1b[K", note + 1);
  ASSERT_NE(erased, std::string::npos) << "the line is erased when the wait is over";
  EXPECT_LT(erased, seen.find("Webhooks for ops/site"));
}

}  // namespace
}  // namespace ostrel
