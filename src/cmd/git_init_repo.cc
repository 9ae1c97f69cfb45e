// `git init-repo`: create a remote repository and publish the current directory to it.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/command.h"
#include "cmd/app.h"
#include "cmd/commands.h"
#include "cmd/git_local.h"
#include "cmd/helper_clients.h"
#include "cmd/helper_cmd.h"
#include "cmd/options.h"

namespace ostrel::cmd {

namespace {

constexpr const char* kDefaultBranch = "main";
constexpr const char* kDefaultMessage = "Initial commit created by ostrel";

struct InitRepoOptions {
  std::vector<std::string> Args;
  std::string Account;
  std::string Org;
  std::string Owner;
  bool Private = false;
  std::string Description;
  std::string Branch;
  std::string Message;
  bool HTTPS = false;
};

Result<std::string> workingDirectory() {
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Wrap("failed to get current working directory: ", Error(std::strerror(errno)));
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

// The last element of an absolute path, as a directory name.
std::string baseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return path;
  return path.substr(path.rfind('/') + 1);
}

// The address "origin" gets: by --https the clone URL, else the SSH URL, else the clone URL; the web page last.
std::string remoteURL(const git::Repository& repo, bool https) {
  std::string url = https ? repo.CloneURL : (repo.SSHURL.empty() ? repo.CloneURL : repo.SSHURL);
  return url.empty() ? repo.HTMLURL : url;
}

Status runInitRepo(App& app, cli::Command& cmd, const InitRepoOptions& opts) {
  auto dir = workingDirectory();
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::string name = opts.Args.empty() ? std::string() : std::string(TrimSpace(opts.Args[0]));
  if (name.empty()) name = baseName(*dir);
  std::string owner = opts.Org.empty() ? opts.Owner : opts.Org;
  std::string branch = opts.Branch.empty() ? kDefaultBranch : opts.Branch;
  std::string message = opts.Message.empty() ? kDefaultMessage : opts.Message;

  auto git = findGit(app.env);
  if (!git) return Fail("git binary not found in PATH. Please install git");
  auto client = getGitClientForAccount(app, opts.Account);
  if (!client) return std::unexpected(std::move(client.error()));

  std::ostream& out = cmd.Out();
  out << "🔨 Creating remote repository '" << name << "' on " << client->AccountName << " (" << client->BaseURL
      << ")...\n";
  out.flush();
  git::CreateRepoOptions create{name, opts.Description, opts.Private, false, branch, owner};
  auto created = client->CreateRepository(create);
  if (!created) return Wrap("failed to create remote repository: ", std::move(created.error()));

  std::string remote = remoteURL(*created, opts.HTTPS);
  // The address comes from the server; git would read one that begins with "-" as an option.
  if (remote.empty()) {
    return Fail("the server's answer for the created repository names no SSH, clone or web URL to push to");
  }
  if (remote.starts_with("-")) {
    return Fail("refusing the remote URL \"" + remote + "\" from the server's answer: it begins with \"-\"");
  }

  out << "📦 Setting up local git repository in " << *dir << "...\n";
  out.flush();
  if (!isGitRepo(*git, *dir)) {
    if (auto s = runGitCmd(*git, *dir, {"init"}); !s) {
      return Wrap("failed to initialize git repository: ", std::move(s.error()));
    }
  }
  // The plain rename: a branch that already has the name stays, and this step's failure is ignored.
  (void)runGitCmd(*git, *dir, {"branch", "-m", "--", branch});
  if (hasRemote(*git, *dir, "origin")) {
    if (auto s = runGitCmd(*git, *dir, {"remote", "set-url", "--", "origin", remote}); !s) {
      return Wrap("failed to update remote origin: ", std::move(s.error()));
    }
  } else if (auto s = runGitCmd(*git, *dir, {"remote", "add", "--", "origin", remote}); !s) {
    return Wrap("failed to add remote origin: ", std::move(s.error()));
  }

  out << "📝 Staging files...\n";
  out.flush();
  if (auto s = runGitCmd(*git, *dir, {"add", "-A"}); !s) return Wrap("failed to stage files: ", std::move(s.error()));
  if (hasUncommittedChanges(*git, *dir)) {
    out << "📝 Creating commit (\"" << message << "\")...\n";
    out.flush();
    if (auto s = runGitCmd(*git, *dir, {"commit", "-m", message}); !s) {
      return Wrap("failed to commit: ", std::move(s.error()));
    }
  } else if (!hasAnyCommits(*git, *dir)) {
    out << "📝 Creating initial commit (\"" << message << "\")...\n";
    out.flush();
    if (auto s = runGitCmd(*git, *dir, {"commit", "--allow-empty", "-m", message}); !s) {
      return Wrap("failed to commit: ", std::move(s.error()));
    }
  }

  out << "🚀 Pushing branch '" << branch << "' to remote origin...\n";
  out.flush();
  if (auto s = runGitCmd(*git, *dir, {"push", "-u", "--", "origin", branch}); !s) {
    return Wrap("failed to push to remote repository (" + remote + "): ", std::move(s.error()),
                "\nMake sure your SSH key or Git credentials are configured for remote access");
  }

  out << "\n✅ Repository successfully created and published!\n";
  if (!created->HTMLURL.empty()) out << "   🔗 Web URL: " << created->HTMLURL << "\n";
  out << "   📡 Remote:  " << remote << "\n";
  out << "   🌿 Branch:  " << branch << "\n";
  return {};
}

}  // namespace

void addInitRepoCommand(App& app, cli::Command& git) {
  cli::Command& init = git.AddCommand();
  init.use = "init-repo [name]";
  init.aliases = {"init", "create", "new"};
  init.short_help = "Create a remote Git repository and push the current project directory";
  init.long_help =
      "Creates a new remote repository on your configured Git provider (Gitea / Forgejo / GitHub)\n"
      "for the current working directory, initializes Git locally if needed, creates an initial commit,\n"
      "and pushes the branch to remote origin.\n"
      "\n"
      "Examples:\n"
      "  # Create repo with current directory name and push:\n"
      "  ostrel git init-repo\n"
      "\n"
      "  # Create repo with custom name under an organization:\n"
      "  ostrel git init-repo my-service --org Docker\n"
      "\n"
      "  # Create private repo on GitHub:\n"
      "  ostrel git init-repo --account github --private\n"
      "\n"
      "  # Custom branch and commit message:\n"
      "  ostrel git init-repo -b main -m \"Initial commit created by ostrel\"";
  auto withDefault = [](cli::Flag& f, const char* text) { f.default_value = f.value = text; };
  OptionsOf<InitRepoOptions> o(init);
  o.String("account", 'A', "Git account to create the repository on (default: active default account)",
           &InitRepoOptions::Account);
  o.String("org", 'o', "Organization or owner under which to create the repository", &InitRepoOptions::Org);
  o.String("owner", 0, "Alias for --org", &InitRepoOptions::Owner);
  o.Bool("private", 'p', "Make the repository private", &InitRepoOptions::Private);
  o.String("description", 'd', "Repository description", &InitRepoOptions::Description);
  withDefault(o.String("branch", 'b', "Initial/default branch name", &InitRepoOptions::Branch), kDefaultBranch);
  withDefault(o.String("message", 'm', "Commit message for the initial commit", &InitRepoOptions::Message),
              kDefaultMessage);
  o.Bool("https", 0, "Use HTTPS clone URL instead of SSH for git remote", &InitRepoOptions::HTTPS);
  o.Run(app, runInitRepo);
}

}  // namespace ostrel::cmd
