// The generated completion scripts in real shells: bash (with and without bash-completion), zsh and fish.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "support/fake_forge.h"
#include "support/process.h"

namespace ostrel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Checks that the completion scripts printed by ostrel work when real shells load them. A base
// fixture builds a temporary home with the program, its scripts and one file. Tests then either
// ask a shell for its candidates directly or type keys on a pseudo-terminal and read the finished
// line. Later fixtures add a fake Git server and a cache file, to tell names taken from the cache
// from names that were fetched. Tests for a shell that is not installed are skipped, so a passing
// run may have covered fewer shells.
constexpr const char* kBashCompletion = "/usr/share/bash-completion/bash_completion";

/// True when the `bash` on the test PATH is version 4 or newer, which the script needs.
bool modernBash() {
  testing::RunOptions options;
  // No temporary home exists yet when this check runs, so the root folder stands in for one.
  options.env = testing::BaseEnv("/");
  options.timeout = std::chrono::seconds(10);
  auto r = testing::Run({"bash", "-c", "echo ${BASH_VERSINFO[0]}"}, options);
  // The output is a major version with a newline, such as "5\n", and atoi stops at the newline.
  // Bash 3 therefore gives false, and so does empty output, which reads as 0.
  return r.exit_code == 0 && std::atoi(r.out.c_str()) >= 4;
}

/// Where `program` lives in the folders of the test PATH (and Homebrew's), empty when it is in none.
std::string findProgram(const std::string& program) {
  // The folders are tried in this order and the first executable match wins.
  for (const char* dir : {"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + program;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Looks only in the fixed folders of findProgram, not in the PATH of the process running the
// tests.
bool onPath(const std::string& program) { return !findProgram(program).empty(); }

/// A home folder with `ostrel` on PATH, the three scripts, and a work folder holding one file.
class ShellTest : public ::testing::Test {
 protected:
  // A failed assertion in here ends the setup, and GoogleTest then does not run the test body, so
  // tests can rely on all three scripts being present.
  void SetUp() override {
    std::filesystem::create_directories(home_ / "bin");
    std::filesystem::create_directories(home_ / "work");
    // The link gives the binary the plain name `ostrel`, which is the word the shells look up on
    // PATH when a completion runs.
    std::filesystem::create_symlink(OSTREL_BIN, home_ / "bin/ostrel");
    // No ostrel command starts with "zz", so this name appears among the candidates only when a
    // shell falls back to completing files.
    testing::WriteFile(home_ / "work/zzfile.txt", "");
    for (const char* shell : {"bash", "zsh", "fish"}) {
      auto r = testing::RunOstrel({"completion", shell}, home_.path());
      ASSERT_EQ(r.exit_code, 0) << r.err;
      testing::WriteFile(home_ / (std::string("script.") + shell), r.out);
    }
  }

  // Built anew on each call, so a derived fixture may fill extra_env_ at any time before it starts
  // a shell. Those entries are applied last and override the ones set here.
  std::map<std::string, std::string> Env() {
    auto env = testing::BaseEnv(home_.path());
    // The home's bin folder comes first, so an ostrel installed on the machine cannot be picked up
    // instead. The slash binds tighter than the plus, which makes "bin:" the end of the path
    // before PATH is appended.
    env["PATH"] = home_ / "bin:" + env["PATH"];
    // A dumb terminal offers few capabilities, which keeps control sequences out of the text that
    // the terminal tests search.
    env["TERM"] = "dumb";
    for (const auto& [k, v] : extra_env_) env[k] = v;
    return env;
  }

  // Starts in the work folder, where file completion can find zzfile.txt. Only a timeout is
  // checked here; the exit code is left to the caller.
  testing::RunResult Shell(std::vector<std::string> argv) {
    testing::RunOptions options;
    options.env = Env();
    options.cwd = home_ / "work";
    options.timeout = std::chrono::seconds(20);
    auto r = testing::Run(argv, options);
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  testing::TempDir home_;
  std::map<std::string, std::string> extra_env_;
};

// ---- bash: the registered function, called as bash calls it ----

struct BashCase {
  std::vector<std::string> words;  // COMP_WORDS as bash splits them ('=' is a word of its own)
  std::string line;                // COMP_LINE
  std::vector<std::string> reply;  // COMPREPLY
};

// Inside single quotes bash expands nothing, so only the single quote itself needs care: it closes
// the string, adds an escaped quote and opens the string again. For example, it's becomes
// 'it'\''s'.
std::string bashQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class BashTest : public ShellTest, public ::testing::WithParamInterface<bool> {
 protected:
  /// COMPREPLY of one call, one entry per line, with or without the bash-completion package loaded.
  std::vector<std::string> Complete(const BashCase& c) {
    std::string script;
    // The package is loaded before the ostrel script, so its functions already exist when that
    // script is read.
    if (GetParam()) script += std::string("source ") + kBashCompletion + "\n";
    script += "source " + bashQuote(home_ / "script.bash") + "\n";
    script += "COMP_WORDS=(";
    for (const auto& w : c.words) script += bashQuote(w) + " ";
    // The cursor is on the last word: the two words "ostrel" and "" give index 1. The list of
    // words must therefore not be empty.
    script += ")\nCOMP_CWORD=" + std::to_string(c.words.size() - 1) + "\n";
    // COMP_POINT is set to the length of the line, which puts the cursor at its end. COLUMNS is
    // fixed so that a layout depending on the width cannot differ between machines.
    script += "COMP_LINE=" + bashQuote(c.line) + "\nCOMP_POINT=${#COMP_LINE}\nCOLUMNS=200\n";
    script += "__ostrel_complete\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    auto r = Shell({"bash", "--norc", "--noprofile", "-c", script});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
      // With an empty COMPREPLY, printf still prints one blank line. Dropping blank lines turns
      // that into an empty list, which the "zz" case expects.
      if (nl > start) lines.push_back(r.out.substr(start, nl - start));
    }
    return lines;
  }

  // The skips come before the base setup, so no home is filled and no script is generated for a
  // variant that cannot run.
  void SetUp() override {
    if (!modernBash()) GTEST_SKIP() << "bash 4 or newer is not installed";
    if (GetParam() && access(kBashCompletion, R_OK) != 0) GTEST_SKIP() << "bash-completion is not installed";
    ShellTest::SetUp();
  }
};

TEST_P(BashTest, CompletesCommandsAndFlags) {
  const BashCase cases[] = {
      {{"ostrel", ""},
       "ostrel ",
       {"completion  (Generate the autocompletion script for the specified shell)",
        "git         (Git repository management (Multi-Account: Gitea / Forgejo / GitHub / GitLab))",
        "help        (Help about any command)", "kmd         (Komodo management commands)",
        "status      (Check that the settings, the keyring, Komodo and every Git account work)",
        "version     (Print the version of ostrel and of the libcurl it uses)"}},
      {{"ostrel", "--ver"}, "ostrel --ver", {"--version"}},
      {{"ostrel", "git", "we"}, "ostrel git we", {"webhook"}},
      {{"ostrel", "git", "webhook", "prune", "--"},
       "ostrel git webhook prune --",
       {"--no-header     (Omit table headers from tabular output)",
        "--account       (Select specific Git account)",
        "--all-accounts  (Search and delete across all configured Git accounts)",
        "--dry-run       (Preview webhooks that would be deleted without modifying anything)",
        "--help          (help for prune)", "--output        (Output format: table or json)",
        "--url           (Target URL filter of webhooks to delete (required))",
        "--yes           (Skip interactive confirmation prompt)"}},
      {{"ostrel", "git", "webhook", "prune", "--dr"}, "ostrel git webhook prune --dr", {"--dry-run"}},
      {{"ostrel", "--no-header", "k"}, "ostrel --no-header k", {"kmd"}},
      {{"ostrel", "'git'", "web"}, "ostrel 'git' web", {"webhook"}},
      {{"ostrel", "zz"}, "ostrel zz", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Complete(c), c.reply) << c.line;
}

// A stand-in ostrel that answers with the words it was given: "<partial>@<word>/<word>/..." and "<partial>~".
constexpr const char* kEchoProgram = R"(#!/bin/bash
shift
last=${@: -1}
value=$last
[[ $last == -*=* ]] && value=${last#*=}
IFS=/
echo "$value@$*"
echo "$value~"
echo ":4"
)";

// Replaces ostrel with a program that reports its arguments joined by slashes, which shows how the
// script rebuilt the line. For `--url=a:b` it answers "a:b@x/--url=a:b", but the expected reply
// starts at "b@": bash has split at the colon and replaces only what follows, so the script must
// cut "a:" off.
TEST_P(BashTest, PassesTheWordsAsTyped) {
  std::filesystem::create_directories(home_ / "echo");
  // The file needs its execute permission, or the shell could not run it as `ostrel`.
  testing::WriteFile(home_ / "echo/ostrel", kEchoProgram, 0755);
  struct Case {
    std::vector<std::string> words;
    std::string line;
    // A negative value puts the cursor at the end of the line. The value 10 cuts "ostrel gitxx"
    // down to "ostrel git".
    int point;
    std::string first;  // COMPREPLY[0]
  };
  const Case cases[] = {
      // Bash splits at '=' and ':'; the words are joined again, and only the text after the break is replaced.
      {{"ostrel", "prune", "--url", "=", "wo"}, "ostrel prune --url=wo", -1, "wo@prune/--url=wo"},
      {{"ostrel", "prune", "--url", "="}, "ostrel prune --url=", -1, "@prune/--url="},
      {{"ostrel", "x", "a", ":", "b"}, "ostrel x a:b", -1, "b@x/a:b"},
      {{"ostrel", "x", "--url", "=", "a", ":", "b"}, "ostrel x --url=a:b", -1, "b@x/--url=a:b"},
      // Quoting is removed without running anything.
      {{"ostrel", "\"a b\"", "'c'd", "$(touch x)", ""}, "ostrel \"a b\" 'c'd $(touch x) ", -1, "@a b/cd/$(touch x)/"},
      {{"ostrel", "a\\ b", ""}, "ostrel a\\ b ", -1, "@a b/"},
      // Only the text up to the cursor counts.
      {{"ostrel", "gitxx"}, "ostrel gitxx", 10, "git@git"},
  };
  for (const auto& c : cases) {
    std::string script;
    if (GetParam()) script += std::string("source ") + kBashCompletion + "\n";
    script += "source " + bashQuote(home_ / "script.bash") + "\nCOMP_WORDS=(";
    // Quoting matters for the test itself: unquoted, `$(touch x)` would already run while this
    // array is being built, and the check after the loop would blame the completion script.
    for (const auto& w : c.words) script += bashQuote(w) + " ";
    script += ")\nCOMP_CWORD=" + std::to_string(c.words.size() - 1) + "\nCOMP_LINE=" + bashQuote(c.line) + "\n";
    script += c.point < 0 ? "COMP_POINT=${#COMP_LINE}\n" : "COMP_POINT=" + std::to_string(c.point) + "\n";
    // The folder with the replacement goes in front of PATH, ahead of the link to the real binary.
    // Only the first reply is printed, because the second line of the program's answer adds
    // nothing to the check.
    script += "PATH=" + bashQuote(home_ / "echo") + ":$PATH\n__ostrel_complete\nprintf '%s\\n' \"${COMPREPLY[0]}\"\n";
    auto r = Shell({"bash", "--norc", "--noprofile", "-c", script});
    EXPECT_EQ(r.out, c.first + "\n") << c.line << "\n" << r.err;
  }
  // The shells run in the work folder, so a command substitution that was executed would have left
  // the file x there.
  EXPECT_FALSE(std::filesystem::exists(home_ / "work/x")) << "a command substitution on the line never runs";
}

// Runs each BashTest twice, with false and with true, and the suffix tells in the test's name
// which variant failed.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutBashCompletion, BashTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithPackage" : "Plain"; });

// ---- fish: its own completion machinery ----

TEST_F(ShellTest, Fish) {
  if (!onPath("fish")) GTEST_SKIP() << "fish is not installed";
  auto complete = [&](const std::string& line) {
    auto r = Shell({"fish", "--no-config", "-c",
                    "source " + home_ / "script.fish" + "; complete --do-complete '" + line + "'"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  EXPECT_EQ(complete("ostrel "),
            "completion\tGenerate the autocompletion script for the specified shell\n"
            "git\tGit repository management (Multi-Account: Gitea / Forgejo / GitHub / GitLab)\n"
            "help\tHelp about any command\n"
            "kmd\tKomodo management commands\n"
            "status\tCheck that the settings, the keyring, Komodo and every Git account work\n"
            "version\tPrint the version of ostrel and of the libcurl it uses\n");
  EXPECT_EQ(complete("ostrel --ver"), "--version\tPrint the version and exit\n");
  EXPECT_EQ(complete("ostrel git we"), "webhook\tManage Git webhooks\n");
  EXPECT_EQ(complete("ostrel git webhook prune --"),
            "--account\tSelect specific Git account\n"
            "--all-accounts\tSearch and delete across all configured Git accounts\n"
            "--dry-run\tPreview webhooks that would be deleted without modifying anything\n"
            "--help\thelp for prune\n"
            "--no-header\tOmit table headers from tabular output\n"
            "--output\tOutput format: table or json\n"
            "--url\tTarget URL filter of webhooks to delete (required)\n"
            "--yes\tSkip interactive confirmation prompt\n");
  EXPECT_EQ(complete("ostrel zz"), "") << "no file names where a command name belongs";
  EXPECT_EQ(complete("ostrel git webhook prune zz"), "zzfile.txt\n") << "file names where ostrel has nothing";
  EXPECT_EQ(complete("ostrel git webhook prune --url=zz"), "--url=zzfile.txt\n");
}

// ---- interactive shells on a terminal: what the user's line becomes after Tab ----

/// Runs `shell` on a pseudo-terminal, types `keys`, and returns everything the terminal showed.
std::string onTerminal(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const std::string& cwd, const std::string& keys, const std::string& until) {
  // The argument and environment arrays are built before the fork, so the child only has to change
  // folder and execute the shell.
  testing::CStrings envp = testing::CStrings::Environment(env);
  testing::CStrings args(argv);
  winsize size{};
  // With 200 columns the typed lines do not wrap; a wrap could put extra characters into the text
  // being searched for.
  size.ws_row = 40;
  size.ws_col = 200;
  // execve does not search PATH, so the full path is needed. An unknown program gives an empty
  // path, and the child then exits with 127.
  std::string program = findProgram(argv[0]);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return "forkpty failed";
  // The child has the new terminal as its standard input, output and error. It leaves through
  // _exit, because a normal exit would run the cleanup handlers and flush the buffers copied from
  // the test process.
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), args.data(), envp.data());
    _exit(127);
  }
  std::string seen;
  size_t written = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buf[4096];
  // All text so far is searched each time, so the expected text is found even when it arrives
  // split over two reads.
  while (seen.find(until) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Readiness for writing is requested only while keys are left. A terminal is nearly always
    // writable, so asking for it afterwards would make poll return at once and the loop spin.
    pollfd pfd{master, static_cast<short>(POLLIN | (written < keys.size() ? POLLOUT : 0)), 0};
    // Waiting at most 200 ms at a time brings the loop back to the deadline check. A timeout and
    // an interrupted call are both handled by trying again.
    if (poll(&pfd, 1, static_cast<int>(std::min<long>(left.count(), 200))) <= 0) continue;
    // Output is drained before another key is sent, so the shell does not block on a full terminal
    // buffer while the test is still typing.
    if (pfd.revents & POLLIN) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    } else if ((pfd.revents & POLLOUT) && written < keys.size()) {
      // One key at a time, as typed, so the shell reads each after the one before is handled.
      ssize_t n = write(master, keys.data() + written, 1);
      // A failed write leaves the position unchanged, and the same key is tried again until the
      // deadline.
      if (n > 0) written += static_cast<size_t>(n);
      usleep(2000);
    } else if (pfd.revents & (POLLHUP | POLLERR)) {
      break;
    }
  }
  // An interactive shell would go on waiting for input, so it is killed. The process id stays
  // valid even if the shell has already ended, because it is not released until waitpid collects
  // it.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  // Whatever was shown is returned after a timeout as well, so the caller's failure message
  // contains the terminal's text.
  return seen;
}

struct TerminalCase {
  std::string typed;  // the line before Tab
  std::string line;   // the line after Tab, as echo prints its words
};

// Each case types the words and Tab, then goes to the line's start and turns it into `echo R$((1+1))=...`,
// so that the terminal shows "R2= <the completed line>" only once the shell has run it.
const TerminalCase kTerminalCases[] = {
    {"ostrel git we", "ostrel git webhook"},
    {"ostrel zz", "ostrel zz"},                                        // no file names for a command name
    {"ostrel git webhook prune zz", "ostrel git webhook prune zzfile.txt"},  // file names where ostrel has none
    {"ostrel git webhook prune --dry", "ostrel git webhook prune --dry-run"},
    {"ostrel git webhook prune --url=zz", "ostrel git webhook prune --url=zzfile.txt"},
};

class TerminalTest : public ShellTest {
 protected:
  void Check(const std::vector<std::string>& argv, const std::string& setup, const std::string& marker_cmd) {
    for (const auto& c : kTerminalCases) {
      // The byte \x01 is Ctrl-A, which moves to the start of the line. For "ostrel git we" the
      // shell ends up running `echo R$((1+1))= ostrel git webhook`. A blank that completion adds
      // after the word disappears, since echo receives separate words.
      std::string keys = setup + c.typed + "\t" + "\x01" + marker_cmd + " \r";
      // The terminal turns a newline into \r\n. Including it fixes the end of the line, so extra
      // text after the completed word fails the test.
      std::string want = "R2= " + c.line + "\r\n";
      std::string seen = onTerminal(argv, Env(), home_ / "work", keys, want);
      EXPECT_THAT(seen, HasSubstr(want)) << c.typed;
    }
  }
};

TEST_F(TerminalTest, Bash) {
  if (!modernBash()) GTEST_SKIP() << "bash 4 or newer is not installed";
  // The setup is typed like the other keys, so it has to end with \r to be run before the test
  // line begins. Skipping the startup files keeps the user's own settings out.
  Check({"bash", "--norc", "--noprofile", "-i"}, "PS1='$ '; source " + home_ / "script.bash" + "\r",
        "echo R$((1+1))=");
}

TEST_F(TerminalTest, BashWithBashCompletion) {
  if (!modernBash()) GTEST_SKIP() << "bash 4 or newer is not installed";
  if (access(kBashCompletion, R_OK) != 0) GTEST_SKIP() << "bash-completion is not installed";
  // Same check as the plain bash test, but with the package loaded first, since its helpers and
  // settings are then active in the interactive shell.
  Check({"bash", "--norc", "--noprofile", "-i"},
        std::string("PS1='$ '; source ") + kBashCompletion + "; source " + home_ / "script.bash" + "\r",
        "echo R$((1+1))=");
}

TEST_F(TerminalTest, Zsh) {
  if (!onPath("zsh")) GTEST_SKIP() << "zsh is not installed";
  // `bindkey -e` selects the Emacs keys, without which Ctrl-A might not go to the start of the
  // line. compinit must run before the script, as it defines the function through which
  // completions are registered. Its options -u and -D avoid a question about folder permissions
  // and a dump file in the home.
  Check({"zsh", "-f", "-i"},
        "bindkey -e; PS1='$ '; autoload -U compinit; compinit -u -D; source " + home_ / "script.zsh" + "\r",
        "echo R$((1+1))=");
}

TEST_F(TerminalTest, Fish) {
  if (!onPath("fish")) GTEST_SKIP() << "fish is not installed";
  // Fish has no $((...)) arithmetic, so the marker uses its math command; the result is the same
  // "R2=".
  Check({"fish", "--no-config", "-i"}, "source " + home_ / "script.fish" + "\r", "echo R(math 1+1)=");
}

// ---- account, owner and repository names, with the fake server and a seeded cache file ----

using nlohmann::json;
using Names = std::multiset<std::string>;

/// Accounts gitea and gitea2 (Gitea dialect, both members of Docker) and GitHub (GitHub dialect) on one fake;
/// gitea is the default. Both Gitea accounts see Docker/authentik and docker/misc.
class NameCompletionTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    json seed = testing::GitSeed("gitea", {{"ops", "t-gitea", {"Docker"}}, {"ops2", "t-gitea2", {"Docker"}}},
                                 {testing::GitRepo("Docker", "authentik"),
                                  testing::GitRepo("Docker", "misc", {}, {{"full_name", "docker/misc"}}),
                                  testing::GitRepo("ops", "site")});
    // update() merges the top-level keys of the second seed into the first, so a single server
    // answers for both kinds of account.
    seed.update(testing::GitSeed("github", {{"octo", "t-github", {}}}, {testing::GitRepo("octo", "tool")}));
    fake_.Seed(seed);
    // Resetting clears the request counts but keeps the seeded repositories: later tests reset
    // again and still receive them.
    fake_.Reset();
    std::string yaml = "default_git_account: gitea\ngit_accounts:\n";
    for (const char* name : {"gitea", "gitea2", "GitHub"}) {
      // An account whose name starts with a capital G gets the github type and the others get
      // gitea, while all three point at the same server.
      yaml += std::string("    ") + name + ":\n        type: " + (name[0] == 'G' ? "github" : "gitea") +
              "\n        url: " + fake_.URL() + "\n";
    }
    testing::WriteFile(home_ / ".ostrel.yaml", yaml);
    // Each token belongs to one seeded user, which lets the server tell the three accounts apart.
    // POSIX counts TZ offsets westward, so "UTC-5:45" is ahead of UTC. Such an unusual offset
    // shows that the local zone is really used.
    extra_env_ = {{"OSTREL_GIT_GITEA_TOKEN", "t-gitea"},
                  {"OSTREL_GIT_GITEA2_TOKEN", "t-gitea2"},
                  {"OSTREL_GIT_GITHUB_TOKEN", "t-github"},
                  {"TZ", "UTC-5:45"}};  // the cache file's time carries the local offset, here +05:45
  }

  std::string cachePath() { return home_ / ".ostrel_cache.json"; }
  static Time ago(std::chrono::seconds age) {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) - age;
  }
  /// The file entry of `account` (at the fake's URL) listed `age` ago.
  json entry(const std::string& account, std::chrono::seconds age, const json& repos, const json& owners) {
    return {{"account", account}, {"url", fake_.URL()}, {"timestamp", FormatRFC3339(ago(age))},
            {"failed", false},    {"repos", repos},      {"owners", owners}};
  }
  void writeCache(const std::vector<json>& entries) {
    testing::WriteFile(cachePath(), json{{"entries", entries}}.dump());
  }
  /// The default account's entry, listed `age` ago.
  void writeCache(std::chrono::seconds age, const json& repos, const json& owners) {
    writeCache({entry("gitea", age, repos, owners)});
  }
  /// Every account listed just now, as the fake would list them.
  void freshCache() {
    writeCache({entry("gitea", std::chrono::seconds(0), {"Docker/authentik", "docker/misc", "ops/site"},
                      {"Docker", "docker", "ops"}),
                entry("gitea2", std::chrono::seconds(0), {"Docker/authentik", "docker/misc"}, {"Docker", "docker"}),
                entry("GitHub", std::chrono::seconds(0), {"octo/tool"}, {"octo"})});
  }
  /// The file's entries by account.
  std::map<std::string, json> entries() {
    std::map<std::string, json> out;
    auto file = json::parse(testing::ReadFile(cachePath()).value_or("{}"), nullptr, false);
    if (file.is_object() && file["entries"].is_array()) {
      for (const auto& e : file["entries"]) out[e.value("account", "?")] = e;
    }
    return out;
  }
  int listings() { return fake_.GetCounters().Route("GET repos").requests; }

  /// COMPREPLY for the line, as bash's own splitting gives the words (a line that ends in a blank completes an
  /// empty word), with or without the bash-completion package.
  Names bash(const std::string& line, bool package) {
    std::string script;
    if (package) script += std::string("source ") + kBashCompletion + "\n";
    script += "source " + bashQuote(home_ / "script.bash") + "\nCOMP_LINE=" + bashQuote(line) + "\n";
    // `read` drops the blank at the end of the line, so the empty word is added by hand. "ostrel
    // git webhook list " becomes five words with COMP_CWORD 4; without the extra word, bash would
    // be completing "list" itself.
    script += "read -ra COMP_WORDS <<<\"$COMP_LINE\"\n[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\n";
    script += "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\nCOMP_POINT=${#COMP_LINE}\n";
    script += "__ostrel_complete\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    auto r = Shell({"bash", "--norc", "--noprofile", "-c", script});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return lines(r.out);
  }
  /// What fish offers for the line (names without descriptions).
  Names fish(const std::string& line) {
    auto r = Shell({"fish", "--no-config", "-c",
                    "source " + home_ / "script.fish" + "; complete --do-complete " + bashQuote(line)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return lines(r.out);
  }
  /// The shells to drive: bash plain, bash with the package when installed, fish when installed.
  std::vector<std::pair<std::string, std::function<Names(const std::string&)>>> shells() {
    // Missing shells are left out, so the list can be empty and callers have to skip in that case.
    // The functions hold a pointer to the fixture and must not outlive it.
    std::vector<std::pair<std::string, std::function<Names(const std::string&)>>> out;
    if (modernBash()) {
      out.push_back({"bash", [this](const std::string& l) { return bash(l, false); }});
      if (access(kBashCompletion, R_OK) == 0) {
        out.push_back({"bash+bash-completion", [this](const std::string& l) { return bash(l, true); }});
      }
    }
    if (onPath("fish")) out.push_back({"fish", [this](const std::string& l) { return fish(l); }});
    return out;
  }

  static Names lines(const std::string& text) {
    Names out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      // A name ends at the tab if one comes before the newline, otherwise at the newline:
      // "git\tGit repository" gives "git". Blank lines are passed over, so a shell that offers
      // nothing yields an empty set.
      if (nl > start) out.insert(text.substr(start, text.find('\t', start) < nl ? text.find('\t', start) - start
                                                                                 : nl - start));
    }
    return out;
  }

  testing::FakeForge fake_;
};

TEST_F(NameCompletionTest, FromAFreshCacheWithoutRequests) {
  auto all = shells();
  if (all.empty()) GTEST_SKIP() << "neither bash 4 nor fish is installed";
  struct Case {
    std::string line;
    Names want;
  } cases[] = {
      // fish ranks a match in the typed letter case above others, so the prefixes here match no name in case.
      {"ostrel git webhook list --account GI", {"gitea", "gitea2", "GitHub"}},
      {"ostrel git set-default GITEA", {"gitea", "gitea2"}},
      {"ostrel git webhook list ", {"Docker/authentik", "docker/misc", "ops/site"}},
      {"ostrel git webhook list DO", {"Docker/authentik", "docker/misc"}},
      {"ostrel git webhook delete -A gitea2 OPS", {}},
      {"ostrel git webhook delete -A GitHub OC", {"octo/tool"}},
      {"ostrel git pr-autodel enable --owner DO", {"Docker", "docker"}},
      {"ostrel git init-repo --org O", {"ops"}},
      {"ostrel git webhook list Docker/authentik ", {}},  // a second positional word
      {"ostrel git webhook list zz", {}},                 // no file names, though work/zzfile.txt is there
      {"ostrel git webhook list --account zz", {}},
  };
  for (const auto& [shell, complete] : all) {
    if (shell.starts_with("bash")) {
      freshCache();
      EXPECT_EQ(complete("ostrel git webhook list Do"), (Names{"Docker/authentik", "docker/misc"}))
          << shell << " is handed every name ostrel matched, also one in another letter case";
    }
    for (const auto& c : cases) {
      freshCache();
      auto before = testing::ReadFile(cachePath());
      fake_.Reset();
      EXPECT_EQ(complete(c.line), c.want) << shell << ": " << c.line;
      EXPECT_EQ(fake_.GetCounters().requests, 0) << shell << ": " << c.line;
      EXPECT_EQ(testing::ReadFile(cachePath()), before) << shell << ": " << c.line;
    }
  }
}

TEST_F(NameCompletionTest, AStaleCacheIsFetchedAndRewritten) {
  auto all = shells();
  if (all.empty()) GTEST_SKIP() << "neither bash 4 nor fish is installed";
  for (const auto& [shell, complete] : all) {
    writeCache(std::chrono::seconds(181), {"old/repo"}, {"old"});
    fake_.Reset();
    auto before = std::chrono::system_clock::now();
    EXPECT_EQ(complete("ostrel git webhook list DO"), (Names{"Docker/authentik", "docker/misc"})) << shell;
    EXPECT_EQ(listings(), 1) << shell;
    auto file = entries();
    ASSERT_EQ(file.size(), 1u) << shell;
    json e = file["gitea"];
    EXPECT_EQ(e["repos"], json({"Docker/authentik", "docker/misc", "ops/site"})) << shell;
    EXPECT_EQ(e["url"], fake_.URL()) << shell;
    EXPECT_EQ(e["failed"], false) << shell;
    std::string stamp = e.value("timestamp", "");
    EXPECT_TRUE(stamp.ends_with("+05:45")) << stamp;
    auto t = ParseRFC3339(stamp);
    ASSERT_TRUE(t) << stamp;
    EXPECT_GE(*t, std::chrono::time_point_cast<std::chrono::nanoseconds>(before) - std::chrono::seconds(1)) << stamp;

    // The rewritten file serves the next completion.
    fake_.Reset();
    EXPECT_EQ(complete("ostrel git webhook list o"), Names{"ops/site"}) << shell;
    EXPECT_EQ(listings(), 0) << shell;
  }
}

TEST_F(NameCompletionTest, EmptyRepositoriesAndTwoAccountsWithOneName) {
  auto all = shells();
  if (all.empty()) GTEST_SKIP() << "neither bash 4 nor fish is installed";
  for (const auto& [shell, complete] : all) {
    // An entry is used for what it holds, also when it holds no repositories.
    writeCache(std::chrono::seconds(0), json::array(), {"Docker", "ops"});
    fake_.Reset();
    EXPECT_EQ(complete("ostrel git pr-autodel disable --owner "), (Names{"Docker", "ops"})) << shell;
    EXPECT_EQ(complete("ostrel git webhook list "), Names{}) << shell;
    EXPECT_EQ(listings(), 0) << shell << ": the entry is fresh";

    // Both Gitea accounts hold Docker/authentik, so it is there twice.
    std::filesystem::remove(cachePath());
    std::string line = "ostrel git pr-autodel enable --all-accounts DOCKER/A";
    Names got = complete(line);
    EXPECT_EQ(listings(), 3) << shell;
    auto file = entries();
    EXPECT_EQ(file.size(), 3u) << shell;
    EXPECT_EQ(file["gitea2"]["repos"], json({"Docker/authentik", "docker/misc"})) << shell;
    EXPECT_EQ(file["GitHub"]["repos"], json({"octo/tool"})) << shell;
    if (shell.starts_with("bash")) {
      EXPECT_EQ(got, (Names{"Docker/authentik", "Docker/authentik"})) << shell << " is handed both";
    } else {
      EXPECT_EQ(got.count("Docker/authentik"), got.size()) << shell;
      EXPECT_FALSE(got.empty()) << shell;
    }
  }
}

// The file an earlier version wrote names no account: however fresh, it is not used, and the account is asked.
TEST_F(NameCompletionTest, AnOlderCacheFileIsAskedAfresh) {
  auto all = shells();
  if (all.empty()) GTEST_SKIP() << "neither bash 4 nor fish is installed";
  for (const auto& [shell, complete] : all) {
    testing::WriteFile(cachePath(), json{{"timestamp", FormatRFC3339(ago(std::chrono::seconds(0)))},
                                         {"repos", {"octo/tool", "old/repo"}},
                                         {"owners", {"octo", "old"}},
                                         {"stacks", nullptr},
                                         {"accounts", {"gitea", "gitea2", "GitHub"}}}
                                        .dump());
    fake_.Reset();
    EXPECT_EQ(complete("ostrel git webhook list "), (Names{"Docker/authentik", "docker/misc", "ops/site"})) << shell;
    EXPECT_EQ(listings(), 1) << shell;
    auto file = json::parse(testing::ReadFile(cachePath()).value_or(""), nullptr, false);
    ASSERT_TRUE(file.is_object()) << shell;
    EXPECT_FALSE(file.contains("repos")) << shell << ": the older members are gone";
    EXPECT_EQ(entries().size(), 1u) << shell;
  }
}

// Completing in two accounts in turn, each offers its own names only, whichever comes first, and each is asked once
// while its names are fresh.
TEST_F(NameCompletionTest, TwoAccountsEachOfferTheirOwnNames) {
  auto all = shells();
  if (all.empty()) GTEST_SKIP() << "neither bash 4 nor fish is installed";
  const Names gitea{"Docker/authentik", "docker/misc", "ops/site"};
  const Names github{"octo/tool"};
  const std::string defaultLine = "ostrel git webhook list ";
  const std::string githubLine = "ostrel git webhook list -A GitHub ";
  for (const auto& [shell, complete] : all) {
    for (bool githubFirst : {false, true}) {
      std::filesystem::remove(cachePath());
      fake_.Reset();
      std::string order = shell + (githubFirst ? ", GitHub first" : ", the default first");
      std::vector<std::pair<std::string, Names>> steps{{defaultLine, gitea}, {githubLine, github}};
      if (githubFirst) std::swap(steps[0], steps[1]);
      for (int round = 0; round < 2; ++round) {
        for (const auto& [line, want] : steps) EXPECT_EQ(complete(line), want) << order << ": " << line;
      }
      EXPECT_EQ(complete("ostrel git pr-autodel enable -A GitHub --owner "), Names{"octo"}) << order;
      EXPECT_EQ(complete("ostrel git pr-autodel enable --owner "), (Names{"Docker", "ops"})) << order;
      EXPECT_EQ(listings(), 2) << order << ": one listing per account";
      EXPECT_EQ(entries().size(), 2u) << order;
    }
  }
}

// A server that takes the request and never answers holds the first Tab for the completion's time limit, not for
// the 15 s of a command; the next Tab answers from the remembered failure without asking again.
TEST_F(NameCompletionTest, AServerThatNeverAnswersIsWaitedForOnce) {
  if (!modernBash()) GTEST_SKIP() << "bash 4 or newer is not installed";
  json seed = testing::GitSeed("gitea", {{"ops", "t-gitea", {"Docker"}}}, {testing::GitRepo("ops", "site")},
                               {{"faults", {testing::GitFault("GET repos", "", {{"stall_ms", 60000}})}}});
  fake_.Seed(seed);
  fake_.Reset();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(bash("ostrel git webhook list ", false), Names{});
  // Generous, so a slow machine does not fail it, yet far below the 15 s a command waits.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  EXPECT_EQ(listings(), 1);
  EXPECT_EQ(entries()["gitea"]["failed"], true);

  fake_.Reset();
  EXPECT_EQ(bash("ostrel git webhook list ", false), Names{});
  EXPECT_EQ(bash("ostrel git pr-autodel enable --owner ", false), Names{});
  EXPECT_EQ(fake_.GetCounters().requests, 0) << "the failure is remembered";
}

// What the line becomes after Tab in interactive shells.
const TerminalCase kNameCases[] = {
    {"ostrel git webhook list op", "ostrel git webhook list ops/site"},
    {"ostrel git webhook list DOCKER/M", "ostrel git webhook list docker/misc"},
    {"ostrel git pr-autodel enable --owner OP", "ostrel git pr-autodel enable --owner ops"},
    {"ostrel git webhook list -A GITH", "ostrel git webhook list -A GitHub"},
    {"ostrel git webhook list zz", "ostrel git webhook list zz"},  // no file names
};

class NameTerminalTest : public NameCompletionTest {
 protected:
  // Works like the Check of TerminalTest, but gives each case a new cache and also requires that
  // the server stays idle. The typed letters may differ in case from the stored name, so the word
  // itself has to be replaced: "DOCKER/M" becomes "docker/misc".
  void Check(const std::vector<std::string>& argv, const std::string& setup, const std::string& marker_cmd) {
    for (const auto& c : kNameCases) {
      freshCache();
      fake_.Reset();
      std::string keys = setup + c.typed + "\t" + "\x01" + marker_cmd + " \r";
      std::string want = "R2= " + c.line + "\r\n";
      std::string seen = onTerminal(argv, Env(), home_ / "work", keys, want);
      EXPECT_THAT(seen, HasSubstr(want)) << c.typed;
      // The server was reset just before the keys were typed, so a count of zero shows that the
      // name on the terminal came from the cache file.
      EXPECT_EQ(fake_.GetCounters().requests, 0) << c.typed;
    }
  }
};

TEST_F(NameTerminalTest, Bash) {
  if (!modernBash()) GTEST_SKIP() << "bash 4 or newer is not installed";
  // Bash is handed candidates that differ from the typed text in letter case, and here readline
  // has to put the single match in place of what was typed.
  Check({"bash", "--norc", "--noprofile", "-i"}, "PS1='$ '; source " + home_ / "script.bash" + "\r",
        "echo R$((1+1))=");
}

TEST_F(NameTerminalTest, Zsh) {
  if (!onPath("zsh")) GTEST_SKIP() << "zsh is not installed";
  // With -f no matching rules are configured, and zsh by default compares letter case exactly, so
  // turning "OP" into "ops" depends on the script.
  Check({"zsh", "-f", "-i"},
        "bindkey -e; PS1='$ '; autoload -U compinit; compinit -u -D; source " + home_ / "script.zsh" + "\r",
        "echo R$((1+1))=");
}

TEST_F(NameTerminalTest, Fish) {
  if (!onPath("fish")) GTEST_SKIP() << "fish is not installed";
  // Fish matches without regard to letter case by itself, and one remaining candidate replaces the
  // typed word, as in "GITH" becoming "GitHub".
  Check({"fish", "--no-config", "-i"}, "source " + home_ / "script.fish" + "\r", "echo R(math 1+1)=");
}

}  // namespace
}  // namespace ostrel
