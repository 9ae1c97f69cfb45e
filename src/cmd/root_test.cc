#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cmd/app.h"
#include "pkg/secret/keyring.h"
#include "support/memory_keyring.h"
#include "support/process.h"

namespace ostrel::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

/// The real tree over an App with in-memory IO, an in-memory keyring and HOME in a temporary folder.
class RootTest : public ::testing::Test {
 protected:
  RootTest() {
    app_.io = {&in_, &out_, &err_};
    app_.env.Set("HOME", home_.path());
    auto keyring = std::make_unique<secret::MemoryKeyring>();
    keyring_ = keyring.get();
    app_.keyring = std::move(keyring);
    root_ = NewRootCommand(app_);
  }

  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return cli::Execute(*root_, args, app_.io);
  }

  cli::Command& Find(std::vector<std::string> path) {
    cli::Command* c = root_.get();
    for (const auto& name : path) {
      cli::Command* next = nullptr;
      for (const auto& child : c->Commands()) {
        if (child->Name() == name) next = child.get();
      }
      EXPECT_NE(next, nullptr) << name;
      c = next;
    }
    return *c;
  }

  testing::TempDir home_;
  std::istringstream in_;
  std::ostringstream out_, err_;
  App app_;
  secret::MemoryKeyring* keyring_ = nullptr;
  std::unique_ptr<cli::Command> root_;
};

TEST_F(RootTest, RootHelp) {
  ASSERT_EQ(Run({}), 0);
  EXPECT_EQ(out_.str(),
            "ostrel is a fast, lightweight CLI tool for managing Komodo Core stacks,\n"
            "Git repositories, webhooks, and pull-request branch automation across multiple Git providers.\n"
            "\n"
            "TLS certificates and host names are always verified. To trust a private certificate authority, set\n"
            "SSL_CERT_FILE to its certificate (PEM) or SSL_CERT_DIR to a hashed directory; both add to the system's "
            "store.\n"
            "\n"
            "Usage:\n"
            "  ostrel [command]\n"
            "\n"
            "Available Commands:\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  git         Git repository management (Multi-Account: Gitea / Forgejo / GitHub / GitLab)\n"
            "  help        Help about any command\n"
            "  kmd         Komodo management commands\n"
            "  status      Check that the settings, the keyring, Komodo and every Git account work\n"
            "  version     Print the version of ostrel and of the libcurl it uses\n"
            "\n"
            "Flags:\n"
            "  -h, --help        help for ostrel\n"
            "      --no-header   Omit table headers from tabular output\n"
            "      --version     Print the version and exit\n"
            "\n"
            "Use \"ostrel [command] --help\" for more information about a command.\n");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(RootTest, GitHelpListsItsCommands) {
  ASSERT_EQ(Run({"git", "--help"}), 0);
  EXPECT_EQ(out_.str(),
            "Manage Git repositories, accounts, webhooks, and PR settings across multiple Git providers.\n"
            "\n"
            "Usage:\n"
            "  ostrel git [command]\n"
            "\n"
            "Available Commands:\n"
            "  accounts       List all configured Git accounts\n"
            "  configure      Configure a Git provider account\n"
            "  delete-account Delete a configured Git account\n"
            "  init-repo      Create a remote Git repository and push the current project directory\n"
            "  list           List Git resources (e.g. repos)\n"
            "  pr-autodel     Enable or disable automatic PR branch deletion after merge\n"
            "  set-default    Set the default active Git account\n"
            "  webhook        Manage Git webhooks\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for git\n"
            "\n"
            "Global Flags:\n"
            "      --no-header   Omit table headers from tabular output\n"
            "\n"
            "Use \"ostrel git [command] --help\" for more information about a command.\n");
}

TEST_F(RootTest, PruneHelp) {
  ASSERT_EQ(Run({"git", "hooks", "cleanup", "-h"}), 0);
  EXPECT_EQ(out_.str(),
            "Searches repositories for webhooks with the given target URL and batch deletes them.\n"
            "Supports pruning within the default account, a specific account, or across all configured accounts "
            "using '--all-accounts'.\n"
            "The exit status is 1 when any account or repository could not be read, or a deletion failed; the "
            "output holds the rest.\n"
            "\n"
            "--output json is for a preview (--dry-run): one record per matching webhook.\n"
            "Members of each record of --output json: account, host, repository, id, type, name, url, active,\n"
            "events, created_at, updated_at.\n"
            "\n"
            "Examples:\n"
            "  # Preview matching webhooks without deleting (Dry-Run):\n"
            "  ostrel git webhook prune --url ci.example.com --dry-run\n"
            "\n"
            "  # Prune matching webhooks in default account:\n"
            "  ostrel git webhook prune --url ci.example.com\n"
            "\n"
            "  # Prune matching webhooks across ALL configured accounts:\n"
            "  ostrel git webhook prune --url ci.example.com --all-accounts -y\n"
            "\n"
            "Usage:\n"
            "  ostrel git webhook prune [flags]\n"
            "\n"
            "Aliases:\n"
            "  prune, clean, cleanup, delete-all, remove-all\n"
            "\n"
            "Flags:\n"
            "  -A, --account string   Select specific Git account\n"
            "      --all-accounts     Search and delete across all configured Git accounts\n"
            "      --dry-run          Preview webhooks that would be deleted without modifying anything\n"
            "  -h, --help             help for prune\n"
            "  -o, --output string    Output format: table or json (default \"table\")\n"
            "  -u, --url string       Target URL filter of webhooks to delete (required)\n"
            "  -y, --yes              Skip interactive confirmation prompt\n"
            "\n"
            "Global Flags:\n"
            "      --no-header   Omit table headers from tabular output\n");
}

TEST_F(RootTest, KmdConfigureHelpShowsItsExample) {
  ASSERT_EQ(Run({"kmd", "configure", "--help"}), 0);
  EXPECT_THAT(out_.str(), HasSubstr("Usage:\n  ostrel kmd configure [flags]\n\nExamples:\n"
                                    "  # Key and secret asked for at the terminal:\n"
                                    "  ostrel kmd configure --url https://komodo.example.com\n\n"
                                    "  # The secret read from standard input:\n"
                                    "  ostrel kmd configure --url https://komodo.example.com --key <api-key> --secret - "
                                    "< komodo-secret.txt\n\n"
                                    "Flags:\n"));
}

TEST_F(RootTest, DefaultsShownInInitRepoHelp) {
  ASSERT_EQ(Run({"git", "init", "--help"}), 0);
  EXPECT_THAT(out_.str(), HasSubstr("  -b, --branch string        Initial/default branch name (default \"main\")\n"));
  EXPECT_THAT(out_.str(), HasSubstr("  -m, --message string       Commit message for the initial commit (default "
                                    "\"Initial commit created by ostrel\")\n"));
}

TEST_F(RootTest, RunErrorsFailWithOneErrorLineAndNoUsage) {
  const std::string noAccount =
      "Error: no Git account configured. Run 'ostrel git configure --url <url> --token -' (the token is read from "
      "standard input, or asked for at a terminal)\n";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"git", "pr-autodel", "enable", "o/r"}, noAccount},
      {{"git", "pr-autodel", "disable", "--all"}, noAccount},
      // No PATH in this environment.
      {{"git", "init-repo", "name"}, "Error: git binary not found in PATH. Please install git\n"},
  };
  for (const auto& [args, want] : cases) {
    EXPECT_EQ(Run(args), 1) << args[2];
    EXPECT_EQ(err_.str(), want) << args[2];
    EXPECT_EQ(out_.str(), "") << args[2];
  }
}

TEST_F(RootTest, ExactlyOneArgument) {
  const std::vector<std::string> commands[] = {
      {"git", "set-default"}, {"git", "delete-account"}, {"git", "webhook", "list"}, {"git", "webhook", "delete"}};
  for (const auto& path : commands) {
    for (int given : {0, 2}) {
      std::vector<std::string> args = path;
      for (int i = 0; i < given; ++i) args.push_back(std::string("a").append(std::to_string(i)));
      EXPECT_EQ(Run(args), 1);
      std::string want = "Error: accepts 1 arg(s), received " + std::to_string(given) + "\n";
      EXPECT_EQ(err_.str(), want + Find(path).UsageText() + "\n") << args.back();
    }
  }
  EXPECT_FALSE(testing::ReadFile(home_ / ".ostrel.yaml")) << "nothing is written";
}

TEST_F(RootTest, NoHeaderIsAcceptedBeforeAndAfterTheWords) {
  for (const auto& args : {std::vector<std::string>{"--no-header", "git", "accounts"},
                           std::vector<std::string>{"git", "--no-header", "accounts"},
                           std::vector<std::string>{"git", "accounts", "--no-header"}}) {
    Run(args);
    EXPECT_THAT(err_.str(), Not(HasSubstr("flag"))) << err_.str();
    EXPECT_EQ(Find({"git", "accounts"}).GetBool("no-header").value(), true);
  }
  Run({"git", "accounts"});
  EXPECT_EQ(Find({"git", "accounts"}).GetBool("no-header").value(), false);
}

TEST_F(RootTest, SettingsReaderIsSetUpBeforeRunsOnly) {
  testing::WriteFile(home_ / ".ostrel.yaml", "komodo_url: https://file.example.com\n");
  // set-default of an unknown account fails without leaving the machine, now and once it is built.
  ASSERT_EQ(Run({"git", "set-default", "nobody", "--help"}), 0);
  EXPECT_EQ(app_.settings.GetString("komodo_url"), "") << "help needs no settings";
  Run({"git", "set-default", "nobody"});
  EXPECT_EQ(app_.settings.GetString("komodo_url"), "https://file.example.com");
  app_.env.Set("OSTREL_KOMODO_URL", "https://env.example.com");
  EXPECT_EQ(app_.settings.GetString("komodo_url"), "https://env.example.com")
      << "the reader consults the run's environment";
}

TEST_F(RootTest, NoHomeMeansNoSettings) {
  testing::WriteFile(home_ / ".ostrel.yaml", "komodo_url: https://file.example.com\n");
  app_.env.Unset("HOME");
  app_.env.Set("OSTREL_KOMODO_URL", "https://env.example.com");
  Run({"git", "set-default", "nobody"});
  EXPECT_EQ(app_.settings.GetString("komodo_url"), "");
}

TEST_F(RootTest, HelpAndCompletionLeaveTheKeyringAlone) {
  Run({});
  Run({"git", "webhook", "--help"});
  Run({"__complete", "git", ""});
  Run({"completion", "bash"});
  EXPECT_EQ(keyring_->calls, 0);
}

TEST_F(RootTest, CompletesTheRealTree) {
  ASSERT_EQ(Run({"__completeNoDesc", "git", "we"}), 0);
  EXPECT_EQ(out_.str(), "webhook\n:4\n");
  ASSERT_EQ(Run({"__completeNoDesc", "git", "webhook", "prune", "--"}), 0);
  EXPECT_EQ(out_.str(), "--no-header\n--account\n--all-accounts\n--dry-run\n--help\n--output\n--url\n--yes\n:4\n");
  ASSERT_EQ(Run({"__completeNoDesc", "git", "pr-autodel", "t"}), 0);
  EXPECT_EQ(out_.str(), "true\n:4\n") << "an alias when no name fits";
  ASSERT_EQ(Run({"__complete", "kmd", ""}), 0);
  EXPECT_EQ(out_.str(),
            "configure\tConfigure Komodo Core API credentials\nlist\tList all stacks from Komodo Core\n"
            "webhooks\tCheck the Git webhooks of Komodo resources, and mend them\n:4\n");
}

TEST_F(RootTest, CompletionScriptsFollowTheirShell) {
  ASSERT_EQ(Run({"completion", "bash"}), 0);
  EXPECT_THAT(out_.str(), StartsWith("# bash completion for ostrel"));
  EXPECT_THAT(out_.str(), HasSubstr("complete -o default -F __ostrel_complete ostrel\n"));
  ASSERT_EQ(Run({"completion", "zsh"}), 0);
  EXPECT_THAT(out_.str(), StartsWith("#compdef ostrel\n"));
  ASSERT_EQ(Run({"completion", "fish"}), 0);
  EXPECT_THAT(out_.str(), HasSubstr("complete -c ostrel "));
}

}  // namespace
}  // namespace ostrel::cmd
