// Interrupts through the built binary on a pseudo-terminal: a read ends at once; a run of deletions reports every
// deletion the server made and what was never started.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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
using testing::TerminalSignal;
using namespace std::chrono_literals;

// One hook per repository. With eight deletions at a time and 300 ms each, 40 hooks take five
// rounds, about 1.5 s, which leaves plenty unstarted when a signal comes in the second round. The
// prune test spells the total out as "of 40", so change both together.
constexpr int kHooks = 40;

// Steps one character past each match, so overlapping matches would count too; the phrases
// searched here cannot overlap themselves.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each test gets its own fake server, home folder and environment. seed() has to come before a
// timed run, because it both fills the server and slows it down; remaining() comes after the run,
// because it takes the delay away again.
class InterruptTest : public ::testing::Test {
 protected:
  // The settings file holds only the account and the fake's URL. The token comes from the
  // environment and must equal the "t-ops" that the seeds and remaining() use.
  void SetUp() override {
    testing::WriteFile(home / ".ostrel.yaml",
                       "git_accounts:\n    gitea:\n        type: gitea\n        url: " + fake.URL() + "\n");
    env = testing::BaseEnv(home.path());
    env["OSTREL_GIT_GITEA_TOKEN"] = "t-ops";
    env["TERM"] = "xterm";
  }
  // Gives every repository exactly one matching hook, so kHooks minus remaining() is the number of
  // deletions the server made. It restores both the hooks and the latency, so it can be called
  // again for each case.
  void seed() {
    std::vector<nlohmann::json> repos;
    for (int i = 0; i < kHooks; ++i) {
      repos.push_back(testing::GitRepo("ops", "r" + std::to_string(i), {"https://old-ci.example.com/hook"}));
    }
    fake.Seed(testing::GitSeed("gitea", {{"ops", "t-ops", {}}}, repos));
    fake.SetLatency(300ms);
  }
  // Hooks the server still has.
  int remaining() {
    // The requests below go out one after another: at 300 ms each, 40 of them would take 12 s.
    fake.SetLatency(0ms);
    int n = 0;
    for (int i = 0; i < kHooks; ++i) {
      auto res = fake.Send("GET", "/api/v1/repos/ops/r" + std::to_string(i) + "/hooks",
                           {{"Authorization", "token t-ops"}});
      n += static_cast<int>(nlohmann::json::parse(res.body).size());
    }
    return n;
  }
  // Without stdout_file the output lands on the terminal and shows up in r.seen together with the
  // messages; with it, stdout goes to that file and r.seen keeps what is still written to the
  // terminal.
  testing::TerminalResult run(const std::vector<std::string>& args, std::vector<TerminalSignal> signals,
                              const std::string& stdout_file = "") {
    testing::TerminalOptions o;
    o.env = env;
    o.signals = std::move(signals);
    o.stdout_file = stdout_file;
    std::vector<std::string> argv = {OSTREL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing::RunOnTerminal(argv, o);
    // The terminal ends lines with CR LF.
    for (std::size_t at = r.seen.find("\r\n"); at != std::string::npos; at = r.seen.find("\r\n", at)) {
      // Only the CR of a CR LF pair goes. A lone CR stays, and the listing test needs it to
      // recognise the erased progress line.
      r.seen.replace(at, 2, "\n");
    }
    return r;
  }

  FakeForge fake;
  testing::TempDir home;
  std::map<std::string, std::string> env;
};

TEST_F(InterruptTest, AnInterruptedPruneReportsEveryDeletionTheServerMade) {
  // Eight deletions go out at once and each takes 300 ms: the interrupt comes while the second eight are on their
  // way.
  struct Case {
    std::string name;
    // Each signal names the text to wait for, the delay after it and the signal to send. The
    // second SIGINT comes about 480 ms into the deletions (450 + 30), while the second eight, due
    // at about 600 ms, are still open.
    std::vector<TerminalSignal> signals;
    // The shell's convention of 128 plus the signal number: SIGINT is 2, giving 130, and SIGTERM
    // is 15, giving 143.
    int status;
  } cases[] = {
      {"SIGINT", {{"Deleting webhooks...", 450ms, SIGINT}}, 130},
      {"SIGTERM", {{"Deleting webhooks...", 450ms, SIGTERM}}, 143},
      {"a second SIGINT", {{"Deleting webhooks...", 450ms, SIGINT}, {"Interrupt received", 30ms, SIGINT}}, 130},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before has deleted hooks and remaining() has set the latency to zero, so each case
    // starts from a fresh seed.
    seed();
    auto r = run({"git", "webhook", "prune", "--url", "old-ci", "-y"}, c.signals);
    ASSERT_FALSE(r.timed_out) << r.seen;
    EXPECT_EQ(r.exit_code, c.status) << r.seen;
    std::size_t reported = count(r.seen, "✅ Deleted: ");
    std::size_t aborted = count(r.seen, "aborted by a second interrupt");
    int deleted = kHooks - remaining();
    // Both bounds matter: with nothing reported or everything reported, the sums below could agree
    // without an interrupt having cut the run short.
    EXPECT_GT(reported, 0u);
    EXPECT_LT(reported, static_cast<std::size_t>(kHooks)) << "the interrupt came too late to stop anything";
    EXPECT_THAT(r.seen, HasSubstr("Interrupt received: no new change is started"));
    EXPECT_THAT(r.seen, HasSubstr("\nDone: " + std::to_string(reported) + " of 40 webhook(s) successfully deleted.\n"));
    // Each hook is reported, aborted or not started. If the second eight finish after one signal,
    // 16 are reported and 40 - 16 = 24 were not started; if a second signal aborts them, it is 40
    // - 8 - 8 = 24 as well.
    std::size_t not_started = kHooks - reported - aborted;
    EXPECT_THAT(r.seen, HasSubstr("Interrupted: " + std::to_string(not_started) + " change(s) not started.\n"));
    if (c.signals.size() == 1) {
      // Every deletion the server made is reported, and none more.
      EXPECT_EQ(deleted, static_cast<int>(reported));
      EXPECT_EQ(aborted, 0u);
      EXPECT_THAT(r.seen, Not(HasSubstr("were aborted")));
    } else {
      EXPECT_GT(aborted, 0u);
      EXPECT_THAT(r.seen, HasSubstr("\n" + std::to_string(aborted) +
                                    " request(s) were aborted and may or may not have taken effect.\n"));
      // An aborted request may have reached the server before the connection was dropped, so only
      // a range can be checked: with 8 reported and 8 aborted, anything from 8 to 16 deletions
      // fits.
      EXPECT_GE(deleted, static_cast<int>(reported));
      EXPECT_LE(deleted, static_cast<int>(reported + aborted));
    }
  }
}

TEST_F(InterruptTest, AnInterruptedListingEndsAtOnceAndWritesNothing) {
  // Listing changes nothing on the server, so one seed serves all three runs, and its latency
  // keeps them busy until the signal arrives.
  seed();
  std::string out = home / "out.txt";
  for (int sig : {SIGINT, SIGTERM}) {
    auto r = run({"git", "list", "repos"}, {{"", 500ms, sig}}, out);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 128 + sig);
    EXPECT_EQ(testing::ReadFile(out).value_or("?"), "");
    EXPECT_THAT(r.seen, Not(HasSubstr("Interrupt received")));
  }
  // On a terminal the progress line is gone too.
  auto shown = run({"git", "list", "repos"}, {{"Listing webhooks", 100ms, SIGINT}});
  EXPECT_EQ(shown.exit_code, 130);
  // CR moves to the start of the line and ESC [ K erases to its end. As the last thing written, it
  // leaves the shell prompt a clean line. PrintToString makes these bytes readable in a failure.
  EXPECT_TRUE(shown.seen.ends_with("\r\x1b[K")) << ::testing::PrintToString(shown.seen);
  EXPECT_THAT(shown.seen, Not(HasSubstr("REPOSITORY")));
}

TEST_F(InterruptTest, AnInterruptedInitRepoStopsBeforeTheNextStepAndSaysWhatExists) {
  testing::TempDir work, remotes;
  fake.Seed(testing::GitSeed("gitea", {{"ops", "t-ops", {}}}, {}, {{"clone_root", remotes.path()}}));
  // The signal comes 100 ms after the progress text while the answer takes 400 ms, so the creation
  // request is still open when the interrupt arrives.
  fake.SetLatency(400ms);
  testing::WriteFile(work / "compose.yaml", "services: {}\n");
  testing::TerminalOptions o;
  o.env = env;
  // The command works on the current folder, which run() has no parameter for, so this test fills
  // in the terminal options itself.
  o.cwd = work.path();
  o.signals = {{"Creating remote repository", 100ms, SIGINT}};
  auto r = testing::RunOnTerminal({OSTREL_BIN, "git", "init-repo", "site"}, o);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 130) << r.seen;
  // The creation that was on its way finished; nothing after it ran.
  EXPECT_THAT(r.seen, HasSubstr("Error: interrupted (the remote repository "));
  EXPECT_THAT(r.seen, HasSubstr(" exists now): failed to initialize git repository: not started: interrupted"));
  // Exactly one creation: the interrupted request was neither dropped nor sent a second time.
  EXPECT_EQ(fake.GetCounters().Route("POST repos").requests, 1);
  EXPECT_FALSE(std::filesystem::exists(work / ".git"));
}

}  // namespace
}  // namespace ostrel
