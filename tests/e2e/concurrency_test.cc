// Several ostrel processes writing the settings file or the completion cache at the same time, while the test
// reads the file: no lock is taken, so a later write may drop an earlier one's change, but every reader and every
// round ends with one writer's whole file, mode 0600, and no temporary file beside it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "support/fake_forge.h"
#include "support/process.h"

namespace ostrel {
namespace {

using nlohmann::json;
using testing::ReadFile;
using testing::RunOstrel;
using testing::RunResult;
using testing::TempDir;

/// The names in `dir` that are not in `keep`: what a writer left behind.
std::vector<std::string> strays(const std::string& dir, const std::set<std::string>& keep) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (!keep.contains(name)) out.push_back(name);
  }
  return out;
}

/// The permission bits of `path`, nullopt when it is missing.
std::optional<unsigned> modeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

/// Turns the first few of `failures` into test failures, counts the rest, and clears them.
void report(std::vector<std::string>& failures, std::mutex& mu) {
  std::lock_guard lock(mu);
  for (size_t i = 0; i < failures.size() && i < 5; ++i) ADD_FAILURE() << failures[i];
  if (failures.size() > 5) ADD_FAILURE() << "and " << failures.size() - 5 << " more";
  failures.clear();
}

/// Runs `writer(0..n-1)` on n threads at once and, until they all return, hands every read of `path` to `check`
/// (nullopt while the file is missing). Each writer is one or more RunOstrel calls, each bounded by its time limit.
void whileWriting(int n, const std::function<void(int)>& writer, const std::string& path,
                 const std::function<void(const std::optional<std::string>&)>& check) {
  std::atomic<int> running = n;
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      writer(i);
      --running;
    });
  }
  while (running.load() > 0) {
    check(ReadFile(path));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (auto& t : threads) t.join();
}

// ---- the settings file ----------------------------------------------------------------------------------------

/// Writer i's account name.
std::string account(int i) { return "w" + std::to_string(i) + "-" + std::to_string(getpid()); }

/// What is wrong with `text` as a settings file the writers below can leave, empty when nothing: each line in its
/// place, each account's URL naming the writer of that account, the accounts in name order.
std::string recordProblem(const std::string& text) {
  static const std::regex komodo(R"(komodo_url: (""|https://komodo\.example\.com/[0-7]/[0-9]+))");
  static const std::regex fallback(R"(default_git_account: (""|w[0-7]-[0-9]+))");
  static const std::regex name(R"(    (w([0-7])-[0-9]+):)");
  static const std::regex url(R"(        url: https://git\.example\.com/([0-7])/[0-9]+)");
  if (text.empty() || !text.ends_with('\n')) return "the file does not end in a line break";
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (lines.size() < 3) return "too few lines";
  if (!std::regex_match(lines[0], komodo)) return "line 1: " + lines[0];
  if (!std::regex_match(lines[1], fallback)) return "line 2: " + lines[1];
  if (lines[2] == "git_accounts: {}") return lines.size() == 3 ? "" : "lines after an empty git_accounts";
  if (lines[2] != "git_accounts:" || lines.size() == 3 || (lines.size() - 3) % 3 != 0) return "git_accounts";
  std::string previous;
  for (size_t at = 3; at < lines.size(); at += 3) {
    std::smatch n, u;
    if (!std::regex_match(lines[at], n, name)) return "line " + std::to_string(at + 1) + ": " + lines[at];
    if (lines[at + 1] != "        type: gitea") return "line " + std::to_string(at + 2) + ": " + lines[at + 1];
    if (!std::regex_match(lines[at + 2], u, url)) return "line " + std::to_string(at + 3) + ": " + lines[at + 2];
    if (n[2] != u[1]) return "account " + n[1].str() + " holds another writer's URL";
    if (n[1].str() <= previous) return "accounts out of order at " + n[1].str();
    previous = n[1].str();
  }
  return "";
}

// Every writer saves its own account, makes it the default and saves the Komodo address, each a read of the file
// and a write of the whole record; 2 to 8 writers a round.
TEST(Accounts, ConcurrentWritersLeaveOneWholeSettingsFile) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "no D-Bus session bus: run the suite through scripts/with-keyring.sh";
  }
  TempDir home;
  const std::string path = home / ".ostrel.yaml";
  std::mutex mu;
  std::vector<std::string> failures;  // under mu
  auto fail = [&](std::string what) {
    std::lock_guard lock(mu);
    failures.push_back(std::move(what));
  };
  auto expectOK = [&](const RunResult& r, const std::string& what) {
    if (r.exit_code != 0) fail(what + ": exit " + std::to_string(r.exit_code) + ": " + r.err);
  };

  for (int round = 0; round < 7; ++round) {
    const int writers = 2 + round;  // 2 .. 8
    const std::string r = std::to_string(round);
    whileWriting(
        writers,
        [&](int i) {
          const std::string n = std::to_string(i);
          expectOK(RunOstrel({"git", "configure", "--no-check", "-n", account(i), "-u", "https://git.example.com/" + n + "/" + r,
                              "-t", "token-" + n},
                             home.path()),
                   "configure " + n);
          // A writer that read the file before this account was saved may have written it out again.
          auto set = RunOstrel({"git", "set-default", account(i)}, home.path());
          if (set.exit_code != 0 && set.err.find("account '" + account(i) + "' not found") == std::string::npos) {
            fail("set-default " + n + ": " + set.err);
          }
          expectOK(RunOstrel({"kmd", "configure", "--no-check", "-u", "https://komodo.example.com/" + n + "/" + r, "--key",
                              "key-" + n, "--secret", "secret-" + n},
                             home.path()),
                   "kmd configure " + n);
        },
        path,
        [&](const std::optional<std::string>& text) {
          if (!text) {
            if (round > 0) fail("round " + r + ": the settings file was missing while writers ran");
            return;
          }
          if (auto problem = recordProblem(*text); !problem.empty()) {
            fail("round " + r + ", read while writing: " + problem + "\n" + *text);
          }
        });

    SCOPED_TRACE("round " + r);
    auto text = ReadFile(path);
    ASSERT_TRUE(text);
    EXPECT_EQ(recordProblem(*text), "") << *text;
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(strays(home.path(), {".ostrel.yaml"}), std::vector<std::string>{});
    // ostrel's own reader takes the file too.
    auto list = RunOstrel({"git", "accounts", "--no-header"}, home.path());
    EXPECT_EQ(list.exit_code, 0) << list.err;
    report(failures, mu);
  }

  // The keyring items go with their accounts.
  std::string all = "komodo_url: \"\"\ndefault_git_account: \"\"\ngit_accounts:\n";
  for (int i = 0; i < 8; ++i) all += "    " + account(i) + ":\n        type: gitea\n        url: https://x\n";
  testing::WriteFile(path, all);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(RunOstrel({"git", "delete-account", account(i)}, home.path()).exit_code, 0);
  testing::RunOptions options;
  options.env = testing::BaseEnv(home.path());
  options.timeout = std::chrono::seconds(20);
  for (const char* key : {"komodo:key", "komodo:secret"}) {
    testing::Run({"secret-tool", "clear", "service", "ostrel", "username", key}, options);
  }
}

// ---- the completion cache -------------------------------------------------------------------------------------

constexpr int kAccounts = 8;

/// Account c<i> signs in as user u<i>, who owns u<i>/alpha and u<i>/beta.
std::vector<std::string> reposOf(int i) {
  return {"u" + std::to_string(i) + "/alpha", "u" + std::to_string(i) + "/beta"};
}

/// What is wrong with `text` as a cache file the completers wrote, empty when nothing: each entry must be one
/// account's own listing, whole, and no account listed twice.
std::string cacheProblem(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return "not a JSON object";
  if (!j["entries"].is_array() || j["entries"].empty()) return "no entries";
  std::set<std::string> seen;
  for (const auto& e : j["entries"]) {
    if (!e.is_object()) return "an entry that is no object";
    if (!e.contains("timestamp") || !e["timestamp"].is_string() ||
        !ParseRFC3339(e["timestamp"].get<std::string>())) {
      return "an entry without a timestamp";
    }
    if (e["failed"] != false) return "a failed listing";
    int i = -1;
    for (int k = 0; k < kAccounts; ++k) {
      if (e["account"] == "c" + std::to_string(k)) i = k;
    }
    if (i < 0) return "an entry of no account";
    if (!seen.insert(e["account"].get<std::string>()).second) return "an account listed twice";
    if (e["repos"] != json(reposOf(i))) return "repos of another account";
    if (e["owners"] != json({"u" + std::to_string(i)})) return "owners of another account";
  }
  return "";
}

TEST(CompletionCache, ConcurrentCompletersLeaveOneWholeCacheFile) {
  std::vector<testing::GitUser> users;
  std::vector<json> repos;
  for (int i = 0; i < kAccounts; ++i) {
    std::string u = "u" + std::to_string(i);
    users.push_back({u, "t" + std::to_string(i), {}});
    repos.push_back(testing::GitRepo(u, "alpha"));
    repos.push_back(testing::GitRepo(u, "beta"));
  }
  testing::FakeForge fake(testing::GitSeed("gitea", users, repos));
  // Long enough that the completers of a round all find no fresh cache and all write one.
  fake.SetLatency(std::chrono::milliseconds(30));

  TempDir home;
  std::string yaml = "default_git_account: c0\ngit_accounts:\n";
  std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", testing::kUnset}};
  for (int i = 0; i < kAccounts; ++i) {
    std::string n = std::to_string(i);
    yaml += "    c" + n + ":\n        type: gitea\n        url: " + fake.URL() + "\n";
    env["OSTREL_GIT_C" + n + "_TOKEN"] = "t" + n;
  }
  testing::WriteFile(home / ".ostrel.yaml", yaml);
  const std::string path = home / ".ostrel_cache.json";
  const std::string stale = json{{"timestamp", "2001-02-03T04:05:06Z"}, {"repos", {"old/repo"}}}.dump();

  std::mutex mu;
  std::vector<std::string> failures;  // under mu
  auto fail = [&](std::string what) {
    std::lock_guard lock(mu);
    failures.push_back(std::move(what));
  };
  for (int round = 0; round < 7; ++round) {
    const int writers = 2 + round;
    const std::string r = std::to_string(round);
    // Rounds alternate between creating the file and replacing a stale one.
    bool replace = round % 2 == 1;
    if (replace) {
      testing::WriteFile(path, stale, 0600);
    } else {
      std::filesystem::remove(path);
    }
    whileWriting(
        writers,
        [&](int i) {
          auto c = RunOstrel({"__complete", "git", "webhook", "list", "--account", "c" + std::to_string(i), ""},
                             home.path(), env);
          // Its own account's repositories, whatever the others wrote meanwhile.
          bool own = c.out == reposOf(i)[0] + "\n" + reposOf(i)[1] + "\n:4\n";
          if (c.exit_code != 0 || !own) fail("completer " + std::to_string(i) + ": " + c.out + c.err);
        },
        path,
        [&](const std::optional<std::string>& text) {
          if (!text || (replace && *text == stale)) return;
          if (auto problem = cacheProblem(*text); !problem.empty()) {
            fail("round " + r + ", read while writing: " + problem + "\n" + *text);
          }
        });

    SCOPED_TRACE("round " + r);
    auto text = ReadFile(path);
    ASSERT_TRUE(text);
    EXPECT_EQ(cacheProblem(*text), "") << *text;
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(strays(home.path(), {".ostrel.yaml", ".ostrel_cache.json"}), std::vector<std::string>{});
    report(failures, mu);
  }
}

}  // namespace
}  // namespace ostrel
