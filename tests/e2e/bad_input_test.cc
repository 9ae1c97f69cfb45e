// Command lines a user should not type, through the built binary: each gets a clear error and changes no file, or
// a sound result.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"

namespace ostrel {
namespace {

using testing::ReadFile;
using testing::RunOstrel;
using testing::RunResult;
using testing::TempDir;
using testing::WriteFile;

const std::string kSettings =
    "komodo_url: https://komodo.example.com\n"
    "default_git_account: work\n"
    "git_accounts:\n"
    "    work:\n"
    "        type: gitea\n"
    "        url: https://git.example.com\n";

const std::string kUserInfo =
    "URL cannot contain a user name or password: it would be stored in the settings file, while credentials belong "
    "in the OS keyring";

/// The longest single argument the system passes to a program: 1 MiB where it can, else the largest power of two
/// below that it takes (128 KiB on Linux, whose limit counts the closing NUL).
size_t longestArgument() {
  static const size_t longest = [] {
    testing::RunOptions options;
    options.env = testing::BaseEnv("/");
    options.timeout = std::chrono::seconds(10);
    for (size_t n = size_t{1} << 20; n >= 4096; n /= 2) {
      if (testing::Run({"/bin/sh", "-c", "exit 0", std::string(n - 1, 'x')}, options).exit_code == 0) return n - 1;
    }
    return size_t{4095};
  }();
  return longest;
}

std::map<std::string, std::string> noKeyring() { return {{"DBUS_SESSION_BUS_ADDRESS", testing::kUnset}}; }

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  return out;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Refused before the settings file or the keyring is touched, so no keyring is needed: a case that got through to
// the keyring would fail with the keyring's error instead of its own.
TEST(BadInput, RefusedWithAClearErrorAndNothingWritten) {
  const std::string longText(longestArgument(), 'n');
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string error;   // the whole first line of standard error after "Error: "
    bool usage = false;  // the usage text follows (a flag that cannot be parsed)
  } cases[] = {
      // Text that is not UTF-8: the YAML file cannot carry it.
      {"name not UTF-8", {"git", "configure", "-n", "w\xff", "-u", "https://x", "-t", "t"},
       "failed to save Git account: account name is not valid UTF-8"},
      {"type not UTF-8", {"git", "configure", "-n", "w", "--type", "git\xc3", "-u", "https://x", "-t", "t"},
       "failed to save Git account: account type is not valid UTF-8"},
      {"URL not UTF-8", {"git", "configure", "-n", "w", "-u", "https://x/\x80", "-t", "t"},
       "failed to save Git account: URL is not valid UTF-8"},
      {"user not UTF-8", {"git", "configure", "-n", "w", "-u", "https://x", "-t", "t", "--user", "\xfe"},
       "failed to save Git account: username is not valid UTF-8"},
      {"Komodo URL not UTF-8", {"kmd", "configure", "-u", "https://k\xff", "--key", "k", "--secret", "s"},
       "failed to save Komodo configuration: URL is not valid UTF-8"},
      {"set-default not UTF-8", {"git", "set-default", "w\xff"},
       "account 'w\xff' not found. View configured accounts with 'ostrel git accounts'"},
      {"delete-account not UTF-8", {"git", "delete-account", "w\xff"}, "account 'w\xff' not found"},

      // Control characters without NUL: they would split the account table or drive the terminal.
      {"name with a line break", {"git", "configure", "-n", "a\nb", "-u", "https://x", "-t", "t"},
       "failed to save Git account: account name cannot contain control characters"},
      {"name with an escape", {"git", "configure", "-n", "w\x1b[2J", "-u", "https://x", "-t", "t"},
       "failed to save Git account: account name cannot contain control characters"},
      {"type with a bell", {"git", "configure", "-n", "w", "--type", "gitea\a", "-u", "https://x", "-t", "t"},
       "failed to save Git account: account type cannot contain control characters"},
      {"URL with an escape", {"git", "configure", "-n", "w", "-u", "https://x/\x1b]0;t\a", "-t", "t"},
       "failed to save Git account: URL cannot contain spaces or control characters"},
      {"Komodo URL with a line break", {"kmd", "configure", "-u", "https://k\r\nX: y", "--key", "k", "--secret", "s"},
       "failed to save Komodo configuration: URL cannot contain spaces or control characters"},
      {"set-default with a line break", {"git", "set-default", "work\n"},
       "account 'work\n' not found. View configured accounts with 'ostrel git accounts'"},

      // URLs with spaces or user information.
      {"URL with a space", {"git", "configure", "-n", "w", "-u", "https://git example.com", "-t", "t"},
       "failed to save Git account: URL cannot contain spaces or control characters"},
      {"URL after a space", {"git", "configure", "-n", "w", "-u", " https://x", "-t", "t"},
       "failed to save Git account: URL cannot contain spaces or control characters"},
      {"Komodo URL with a space", {"kmd", "configure", "-u", "https://k/a b", "--key", "k", "--secret", "s"},
       "failed to save Komodo configuration: URL cannot contain spaces or control characters"},
      {"URL with a password", {"git", "configure", "-n", "w", "-u", "https://me:hunter2@git.example.com", "-t", "t"},
       "failed to save Git account: " + kUserInfo},
      {"URL with a token as the user", {"git", "configure", "-u", "https://ghp_hunter2@api.github.com", "-t", "t"},
       "failed to save Git account: " + kUserInfo},
      {"Komodo URL with a password", {"kmd", "configure", "-u", "https://admin:hunter2@k", "--key", "k", "--secret", "s"},
       "failed to save Komodo configuration: " + kUserInfo},

      // Identifiers beyond 64 bits.
      {"id just past the largest", {"git", "webhook", "delete", "o/r", "--id", "9223372036854775808"},
       "invalid webhook id \"9223372036854775808\": out of range (at most 9223372036854775807)",
       true},
      {"id just past the smallest", {"git", "webhook", "delete", "o/r", "-i", "-9223372036854775809"},
       "invalid webhook id \"-9223372036854775809\": out of range (at least -9223372036854775808)",
       true},
      {"id of 65 bits in hex", {"git", "webhook", "delete", "o/r", "--id=0x10000000000000000"},
       "invalid webhook id \"0x10000000000000000\": out of range (at most 9223372036854775807)",
       true},

      // Arguments as long as the system passes.
      {"long account to set-default", {"git", "set-default", longText},
       "account '" + longText + "' not found. View configured accounts with 'ostrel git accounts'"},
      {"long id", {"git", "webhook", "delete", "o/r", "--id", "1" + std::string(longText.size() - 1, '0')},
       "invalid webhook id \"1" + std::string(longText.size() - 1, '0') + "\": out of range (at most "
       "9223372036854775807)",
       true},
      {"long URL with a space", {"git", "configure", "-n", "w", "-u", "https://x/ " + longText.substr(11), "-t", "t"},
       "failed to save Git account: URL cannot contain spaces or control characters"},
  };

  TempDir home;
  const std::string path = home / ".ostrel.yaml";
  WriteFile(path, kSettings, 0600);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = RunOstrel(c.args, home.path(), noKeyring());
    EXPECT_EQ(r.exit_code, 1);
    size_t usage = r.err.find("\nUsage:");
    EXPECT_EQ(r.err.substr(0, usage == std::string::npos ? usage : usage + 1), "Error: " + c.error + "\n")
        << r.err.substr(0, 300);
    EXPECT_EQ(usage != std::string::npos, c.usage) << r.err.substr(0, 300);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
    EXPECT_EQ(ReadFile(path), kSettings);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(filesIn(home.path()), std::vector<std::string>{".ostrel.yaml"});
  }
}

#ifndef __APPLE__  // the keychain tool is always the system's: these would reach the user's keychain
// Texts a URL may hold: they pass the checks and reach the keyring, which here is unavailable.
TEST(BadInput, SoundURLsReachTheKeyring) {
  TempDir home;
  const std::string path = home / ".ostrel.yaml";
  WriteFile(path, kSettings, 0600);
  int n = 0;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"git", "configure", "-n", "w", "-u", "https://git.example.com/@team?q=a@b#c@d", "-t", "t"},
           {"git", "configure", "-n", "w", "-u", "https://git.example.com/a%20b", "-t", "t"},
           {"git", "configure", "-n", "w", "-u", "https://x/" + std::string(longestArgument() - 10, 'u'), "-t", "t"},
           {"kmd", "configure", "-u", "https://komodo.example.com/@x", "--key", "k", "--secret", "s"},
       }) {
    SCOPED_TRACE("case " + std::to_string(n++));
    RunResult r = RunOstrel(args, home.path(), noKeyring());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("system keyring unavailable"), std::string::npos) << r.err.substr(0, 300);
    EXPECT_EQ(ReadFile(path), kSettings);
  }
}
#endif

testing::RunResult secretLookup(const std::string& home, const std::string& key) {
  testing::RunOptions options;
  options.env = testing::BaseEnv(home);
  options.timeout = std::chrono::seconds(20);
  return testing::Run({"secret-tool", "lookup", "service", "ostrel", "username", key}, options);
}

// Names with "/" or ":" are allowed: the keyring key "git:<name>:token" tells every name apart (a fixed text
// before and after), and the file holds them as YAML texts. A long name is written as an explicit YAML key.
// Suite Accounts: these store and delete items of the one keyring of the run.
TEST(Accounts, NamesWithSlashColonOrGreatLengthRoundTrip) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "no D-Bus session bus: run the suite through scripts/with-keyring.sh";
  }
  const std::string pid = std::to_string(getpid());
  // The lookup below passes "git:" + name + ":token" as one argument.
  const std::string longName = pid + std::string(longestArgument() - 16 - pid.size(), 'n');
  TempDir home;
  const std::string path = home / ".ostrel.yaml";
  for (const std::string& name : {"team/ops-" + pid, "a:b-" + pid, pid + ":token", "x:" + pid, longName}) {
    SCOPED_TRACE(name.substr(0, 40));
    const std::string key = "git:" + name + ":token";
    auto r = RunOstrel({"git", "configure", "--no-check", "-n", name, "-u", "https://git.example.com", "-t", "tok"}, home.path());
    ASSERT_EQ(r.exit_code, 0) << r.err.substr(0, 300);
    EXPECT_EQ(secretLookup(home.path(), key).out, "ostrel-base64:dG9r");
    auto set = RunOstrel({"git", "set-default", name}, home.path());
    EXPECT_EQ(set.exit_code, 0) << set.err.substr(0, 300);
    auto list = RunOstrel({"git", "accounts", "--no-header"}, home.path());
    EXPECT_EQ(list.exit_code, 0) << list.err.substr(0, 300);
    EXPECT_EQ(list.out.find(name + "   gitea   https://git.example.com   yes (*)\n"), 0u) << list.out.substr(0, 300);
    EXPECT_EQ(modeOf(path), 0600u);

    auto del = RunOstrel({"git", "delete-account", name}, home.path());
    EXPECT_EQ(del.exit_code, 0) << del.err.substr(0, 300);
    EXPECT_EQ(secretLookup(home.path(), key).exit_code, 1);
    EXPECT_EQ(ReadFile(path), "komodo_url: \"\"\ndefault_git_account: \"\"\ngit_accounts: {}\n");
  }

  // A token longer than a keyring item holds: refused by the keyring, and the file stays as it was.
  auto before = ReadFile(path);
  auto r = RunOstrel({"git", "configure", "-n", "big-" + pid, "-u", "https://x", "-t", std::string(longestArgument(), 't')},
                     home.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: failed to save Git account: data passed to Set was too big\n");
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(filesIn(home.path()), std::vector<std::string>{".ostrel.yaml"});
}

}  // namespace
}  // namespace ostrel
