// Secrets given without the command line: typed at a real pseudo-terminal with echo off, or read from standard
// input; stored in the real keyring of the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_forge.h"
#include "support/process.h"

namespace ostrel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeForge;
using testing::TempDir;

// As a macro it expands inside the test body, so the return within GTEST_SKIP leaves the test
// itself; in a helper function it would leave only the helper and the test would go on.
#define REQUIRE_SESSION_BUS()                                                              \
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {                                \
    GTEST_SKIP() << "no D-Bus session bus: run the suite through scripts/with-keyring.sh"; \
  }

// Printed by the shell after ostrel has ended: whether the terminal shows what is typed again.
const std::string kEchoState =
    "case \" $(stty -a | tr '\\n' ' ') \" in *' -echo '*) echo ECHO-OFF;; *) echo ECHO-ON;; esac";

// Reads the stored item with secret-tool instead of ostrel, so a value that ostrel wrote and read
// back in the same wrong way would still be noticed.
testing::RunResult lookup(const std::string& home, const std::string& key) {
  testing::RunOptions options;
  options.env = testing::BaseEnv(home);
  options.timeout = std::chrono::seconds(20);
  return testing::Run({"secret-tool", "lookup", "service", "ostrel", "username", key}, options);
}

// Watches the command lines of every process while it lives, and tells whether any held `needle`.
class CommandLineWatch {
 public:
  explicit CommandLineWatch(std::string needle) : needle_(std::move(needle)), thread_([this] { watch(); }) {}
  ~CommandLineWatch() { Stop(); }
  // Called by the test for the answer and again by the destructor, so joinable() guards the second
  // join. The join comes before seen_ is read, so that a match found in the last scan counts. The
  // destructor's call matters when a test leaves early: destroying a running std::thread ends the
  // process.
  bool Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  void watch() {
    while (!stop_) {
      if (DIR* proc = opendir("/proc")) {
        while (dirent* e = readdir(proc)) {
          // Processes are the entries of /proc named by a number; this passes over others such as
          // "self" and "meminfo".
          if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
          // A process may end between the listing and this read, so a missing result is no error.
          // Arguments are separated by NUL bytes, so a needle is found only within one argument.
          auto cmdline = testing::ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
          if (cmdline && cmdline->find(needle_) != std::string::npos) seen_ = true;
        }
        closedir(proc);
      }
      // Commands can be short-lived, so the scans follow each other closely, with a pause that
      // keeps the loop from taking a whole core.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::string needle_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> seen_{false};
  // Declared last because members are initialised in this order: the thread starts at once and
  // reads the needle and both flags.
  std::thread thread_;
};

TEST(SecretInput, TokenTypedAtThePromptIsNotShownAndGoesToTheKeyring) {
  REQUIRE_SESSION_BUS();
  const std::string token = "typed-e2e-token";
  FakeForge fake(testing::GitSeed("gitea", {{"ops", token, {}}}, {}));
  TempDir home;
  // The keyring outlives the temporary home, so the process id keeps this account apart from those
  // of other runs.
  const std::string name = "typed-" + std::to_string(getpid());
  testing::TerminalOptions o;
  o.env = testing::BaseEnv(home.path());
  o.timeout = std::chrono::seconds(20);
  // The carriage return is what the Enter key sends.
  o.replies = {{"Token for account '" + name + "': ", token + "\r"}};
  // Starts before the child does. The shell's command line below holds the account name but not
  // the token, so a match means the token was passed on as an argument.
  CommandLineWatch watch(token);
  auto r = testing::RunOnTerminal(
      {"/bin/sh", "-c", std::string(OSTREL_BIN) + " git configure --name " + name + " --url " + fake.URL() + "; " +
                            kEchoState},
      o);
  bool on_a_command_line = watch.Stop();
  EXPECT_FALSE(r.timed_out) << r.seen;
  // This is the shell's exit code, set by its last command, the echo report; that ostrel itself
  // succeeded shows in the messages checked next.
  EXPECT_EQ(r.exit_code, 0) << r.seen;
  // The line end follows the prompt directly. With echo on, the typed token would stand between
  // them.
  EXPECT_THAT(r.seen, HasSubstr("Token for account '" + name + "': \r\n✅ Git account '" + name + "'"));
  EXPECT_THAT(r.seen, HasSubstr("Token works: signed in as ops."));
  EXPECT_THAT(r.seen, HasSubstr("ECHO-ON"));
  EXPECT_THAT(r.seen, Not(HasSubstr(token)));
  EXPECT_FALSE(on_a_command_line);
  // The 15 bytes of "typed-e2e-token" encode to 20 characters without padding; the carriage return
  // typed after them is not part of the value.
  EXPECT_EQ(lookup(home.path(), "git:" + name + ":token").out, "ostrel-base64:dHlwZWQtZTJlLXRva2Vu");
  EXPECT_THAT(testing::ReadFile(home / ".ostrel.yaml").value_or(""), Not(HasSubstr(token)));
  EXPECT_EQ(testing::RunOstrel({"git", "delete-account", name}, home.path()).exit_code, 0);
}

// An empty line and an interrupt at the prompt: nothing is saved, and the terminal echoes again afterwards.
TEST(SecretInput, TheTerminalEchoesAgainAfterAPromptThatEndsBadly) {
  struct Case {
    std::string what, typed, seen;
    std::string shell_first;  // the shell survives the interrupt to report the terminal's state
  };
  for (const auto& c : std::vector<Case>{
           {"empty line", "\r", "Error: no value typed for --token", ""},
           {"interrupt", "\x03", "", "trap : INT; "},
       }) {
    SCOPED_TRACE(c.what);
    TempDir home;
    testing::TerminalOptions o;
    o.env = testing::BaseEnv(home.path());
    o.timeout = std::chrono::seconds(20);
    o.replies = {{"Token for account 'work': ", c.typed}};
    // Ctrl-C reaches the shell as well as ostrel, as both are in the terminal's foreground group.
    // The trap has to run a command, here ":", because a child gets the default action back for a
    // caught signal but would inherit an ignored one and not be interrupted.
    auto r = testing::RunOnTerminal({"/bin/sh", "-c", c.shell_first + std::string(OSTREL_BIN) +
                                                          " git configure --name work --url https://git.example.com; " +
                                                          kEchoState},
                                    o);
    EXPECT_FALSE(r.timed_out) << r.seen;
    EXPECT_THAT(r.seen, HasSubstr("Token for account 'work': "));
    // The interrupt case expects no message: its empty text matches any output.
    EXPECT_THAT(r.seen, HasSubstr(c.seen));
    EXPECT_THAT(r.seen, HasSubstr("ECHO-ON"));
    EXPECT_FALSE(std::filesystem::exists(home / ".ostrel.yaml"));
  }
}

TEST(SecretInput, TokenFromStandardInputGoesToTheKeyring) {
  REQUIRE_SESSION_BUS();
  TempDir home;
  const std::string name = "piped-" + std::to_string(getpid());
  auto r = testing::RunOstrel(
      {"git", "configure", "--no-check", "--name", name, "--url", "https://git.example.com", "--token", "-"},
      home.path(), {}, "piped-e2e-token\r\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Both bytes of the line end must be gone: had the carriage return stayed, the encoded value
  // would end in "DQ==".
  EXPECT_EQ(lookup(home.path(), "git:" + name + ":token").out, "ostrel-base64:cGlwZWQtZTJlLXRva2Vu");
  EXPECT_EQ(testing::RunOstrel({"git", "delete-account", name}, home.path()).exit_code, 0);
}

}  // namespace
}  // namespace ostrel
