// Where the token, the key and the secret may go: to their own server only. Every command runs with recognisable
// values, once from the keyring and once from the environment, once answered and once with every answer a redirect
// to another host; none of the values may appear in the outputs, the settings file, the cache file, the argument
// list or environment of a child process, or anything another host received.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_forge.h"
#include "support/process.h"

namespace ostrel::testing {
namespace {

using nlohmann::json;

const std::string kToken = "tokAUDIT9f3b1c";
const std::string kKey = "keyAUDIT27d4e8";
const std::string kSecret = "secAUDIT6a0c55";

// The values and the forms the keyring keeps them in (base64 after the marker; these encode without padding).
struct Needle {
  std::string what;
  std::string text;
};
std::vector<Needle> needlesOf(const std::string& value, const std::string& what) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(value[k])); };
  for (; i + 3 <= value.size(); i += 3) {
    unsigned n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int shift : {18, 12, 6, 0}) b64 += kAlphabet[(n >> shift) & 0x3F];
  }
  return {{what, value}, {what + " (base64)", b64}};
}

std::vector<Needle> allSecrets() {
  std::vector<Needle> out;
  for (auto [value, what] : {std::pair{kToken, "token"}, {kKey, "key"}, {kSecret, "secret"}}) {
    for (auto& n : needlesOf(value, what)) out.push_back(n);
  }
  return out;
}

bool haveKeyring() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

std::string logText(const std::vector<LoggedRequest>& log) {
  std::string text;
  for (const auto& r : log) {
    text += r.method + " " + r.target + "\n";
    for (const auto& [k, v] : r.headers) text += k + ": " + v + "\n";
    text += r.body + "\n";
  }
  return text;
}

class SecretsAudit : public ::testing::Test {
 protected:
  bool fromKeyring() const { return from_keyring_; }

  // Sets where the credentials come from; call first.
  void Prepare(bool from_keyring) {
    from_keyring_ = from_keyring;
    ASSERT_EQ(access("/usr/bin/git", X_OK), 0);
    std::filesystem::create_directories(remotes / "ops");
    RunOptions bare;
    bare.env = BaseEnv(home.path());
    ASSERT_EQ(testing::Run({"/usr/bin/git", "init", "-q", "--bare", remotes / "ops/fresh.git"}, bare).exit_code, 0);
    std::filesystem::create_directories(home / "bin");
    std::filesystem::create_directories(home / "work");
    // Records every run of git, its arguments and its environment, then runs the real one.
    WriteFile(home / "bin/git",
              "#!/bin/sh\n{ printf 'argv:'; for a in \"$@\"; do printf ' %s' \"$a\"; done; printf '\\n'; env; } >> '" +
                  children_log + "'\nexec /usr/bin/git \"$@\"\n",
              0755);
    env = BaseEnv(home.path());
    env["PATH"] = home / "bin:" + env["PATH"];
    env["GIT_AUTHOR_NAME"] = env["GIT_COMMITTER_NAME"] = "Audit";
    env["GIT_AUTHOR_EMAIL"] = env["GIT_COMMITTER_EMAIL"] = "audit@example.org";
    env["GIT_CONFIG_NOSYSTEM"] = "1";
    if (!fromKeyring()) {
      env.erase("DBUS_SESSION_BUS_ADDRESS");
      env["OSTREL_GIT_OPS_TOKEN"] = kToken;
      env["OSTREL_KOMODO_KEY"] = kKey;
      env["OSTREL_KOMODO_SECRET"] = kSecret;
    }
  }

  void TearDown() override {
    if (!fromKeyring() || !haveKeyring()) return;
    RunOptions o;
    o.env = BaseEnv(home.path());
    for (const char* key : {"git:ops:token", "komodo:key", "komodo:secret"}) {
      testing::Run({"secret-tool", "clear", "service", "ostrel", "username", key}, o);
    }
  }

  json komodoSeed(bool redirect) {
    json stack = KomodoStackSource(KomodoStack("site", 1), "127.0.0.1:" + std::to_string(git.port()), "ops/site");
    json seed = KomodoSeed({stack}, kKey, kSecret);
    if (redirect) {
      json away = {{"status", 307}, {"headers", {{"Location", other.URL("/read")}}}};
      for (const char* k : {"list_response", "full_list_response", "core_info_response"}) seed["komodo"][k] = away;
      seed["komodo"]["stacks"][0]["detail_response"] = away;
    }
    return seed;
  }
  json gitSeed(bool redirect) {
    json options = {{"clone_root", remotes.path()}};
    if (redirect) {
      options["faults"] =
          json::array({GitFault("", "", {{"status", 307}, {"headers", {{"Location", other.URL("/stolen")}}}})});
    }
    return GitSeed("gitea", {{"ops", kToken, {}}},
                   {GitRepo("ops", "site", {"https://komodo.example/listener/github/stack/x/refresh"})}, options);
  }

  RunResult ostrel(const std::vector<std::string>& args) {
    RunOptions o;
    o.env = env;
    o.cwd = home / "work";
    o.timeout = std::chrono::seconds(30);
    std::vector<std::string> argv{OSTREL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::Run(argv, o);
  }

  // Fails the test for each value found in `text`.
  void expectClean(const std::string& where, const std::string& text, const std::vector<Needle>& needles) {
    for (const auto& n : needles) {
      EXPECT_EQ(text.find(n.text), std::string::npos) << "the " << n.what << " appears in " << where;
    }
  }

  void Audit();

  bool from_keyring_ = false;
  TempDir home, remotes;
  FakeForge komodo, git, other;
  std::string children_log = home / "children.log";
  std::map<std::string, std::string> env;
};

void SecretsAudit::Audit() {
  const std::vector<Needle> secrets = allSecrets();
  const std::vector<Needle> token = needlesOf(kToken, "token");
  std::vector<Needle> komodo_secrets = needlesOf(kKey, "key");
  for (auto& n : needlesOf(kSecret, "secret")) komodo_secrets.push_back(n);

  std::vector<std::vector<std::string>> setup;
  if (fromKeyring()) {
    setup = {{"git", "configure", "--name", "ops", "--url", git.URL(), "--token", kToken},
             {"kmd", "configure", "--url", komodo.URL(), "--key", kKey, "--secret", kSecret}};
  } else {
    WriteFile(home / ".ostrel.yaml", "komodo_url: " + komodo.URL() +
                                         "\ndefault_git_account: ops\ngit_accounts:\n    ops:\n        type: gitea\n"
                                         "        url: " +
                                         git.URL() + "\n");
  }
  const std::vector<std::vector<std::string>> commands = {
      {"kmd", "list"},
      {"kmd", "list", "-o", "json"},
      {"kmd", "webhooks"},
      {"git", "accounts"},
      {"git", "list", "repos"},
      {"git", "list", "repos", "-o", "json"},
      {"git", "webhook", "list", "ops/site"},
      {"git", "webhook", "delete", "ops/site", "--id", "1", "-y"},
      {"git", "webhook", "prune", "--url", "komodo", "-y"},
      {"git", "pr-autodel", "enable", "ops/site"},
      {"git", "pr-autodel", "disable", "--all", "-y"},
      {"git", "init-repo", "fresh"},
      {"__complete", "git", "webhook", "list", ""},
      {"__complete", "git", "init-repo", "--org", ""},
      {"git", "set-default", "ops"},
  };

  for (bool redirect : {false, true}) {
    for (const auto& args : setup) {
      auto r = ostrel(args);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      expectClean("the output of " + args[0] + " " + args[1], r.out + r.err, secrets);
    }
    for (const auto& args : commands) {
      std::string line;
      for (const auto& a : args) line += " " + a;
      SCOPED_TRACE(std::string(redirect ? "redirected:" : "answered:") + line);
      komodo.Seed(komodoSeed(redirect));
      git.Seed(gitSeed(redirect));
      komodo.Reset();
      git.Reset();
      other.Reset();
      std::filesystem::remove(home / ".ostrel_cache.json");
      std::filesystem::remove(children_log);
      // The folder init-repo published before now has an origin, which a second run would refuse to replace.
      std::filesystem::remove_all(home / "work/.git");

      auto r = ostrel(args);
      ASSERT_FALSE(r.timed_out);
      EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.exit_code;
      expectClean("standard output", r.out, secrets);
      expectClean("standard error", r.err, secrets);
      expectClean("the settings file", ReadFile(home / ".ostrel.yaml").value_or(""), secrets);
      expectClean("the cache file", ReadFile(home / ".ostrel_cache.json").value_or(""), secrets);
      std::string children = ReadFile(children_log).value_or("");
      expectClean("the arguments or environment of a child process", children, secrets);
      if (args[1] == "init-repo" && !redirect) {
        // The run did reach git, and pushed to the remote.
        EXPECT_THAT(children, ::testing::HasSubstr("argv: push -u -- origin main")) << r.out << r.err;
      }
      // Each credential goes to its own server, never to the other one and never to a host a redirect names.
      auto elsewhere = other.Log();
      expectClean("what another host received", logText(elsewhere), secrets);
      expectClean("what the Git server received", logText(git.Log()), komodo_secrets);
      expectClean("what Komodo received", logText(komodo.Log()), token);
      // Reads follow the redirect without the credentials; changes, and every Komodo request (each is a POST), are
      // never followed to another host.
      bool change = args[0] == "kmd" || args[1] == "init-repo" || args[1] == "pr-autodel" ||
                    (args.size() > 2 && args[2] == "delete");
      for (const auto& req : elsewhere) EXPECT_EQ(req.method, "GET") << "a change was followed: " << req.target;
      if (redirect && !change && args[0] != "__complete" && args[1] != "accounts" && args[1] != "set-default") {
        EXPECT_FALSE(elsewhere.empty()) << "the redirect was not followed";
      }
    }
  }
}

TEST_F(SecretsAudit, FromTheKeyring) {
  if (!haveKeyring()) GTEST_SKIP() << "needs a keyring session (scripts/with-keyring.sh)";
  Prepare(true);
  Audit();
}

TEST_F(SecretsAudit, FromTheEnvironment) {
  Prepare(false);
  Audit();
}

}  // namespace
}  // namespace ostrel::testing
