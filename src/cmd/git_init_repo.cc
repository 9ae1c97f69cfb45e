// `git init-repo`: create a remote repository and publish the current directory to it.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/interrupt.h"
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
  bool Force = false;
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
std::string originURL(const git::Repository& repo, bool https) {
  std::string url = https ? repo.CloneURL : (repo.SSHURL.empty() ? repo.CloneURL : repo.SSHURL);
  return url.empty() ? repo.HTMLURL : url;
}

// Files that hold keys, passwords or tokens by their usual names: what a stack folder or a home folder keeps beside
// the sources and nobody means to publish. Templates of .env files are meant to be shared.
bool looksLikeSecret(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string_view name = path.substr(path.rfind('/') + 1);
  if (name == ".env" || name == ".npmrc" || name == ".netrc") return true;
  if (name.starts_with(".env.")) return name != ".env.example" && name != ".env.sample";
  for (std::string_view ext : {".pem", ".key", ".p12", ".pfx", ".kdbx"}) {
    if (name.ends_with(ext)) return true;
  }
  for (std::string_view prefix : {"id_rsa", "id_ed25519", "id_ecdsa", "credentials"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// A file name on one line of its own: control characters are shown as escapes.
std::string shownPath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A word as a POSIX shell reads it back unchanged.
std::string shellWord(const std::string& word) {
  bool plain = !word.empty();
  for (unsigned char c : word) {
    if (!std::isalnum(c) && std::string_view("._/+@%=:,-").find(static_cast<char>(c)) == std::string_view::npos) {
      plain = false;
    }
  }
  if (plain) return word;
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The command that retries a failed push as this run made it.
std::string retryPushCommand(const std::string& branch) {
  return branch.starts_with("-") ? "git push -u -- origin " + shellWord(branch)
                                 : "git push -u origin " + shellWord(branch);
}

// The folder as the checks before creation found it.
struct Checked {
  bool repository = false;
  std::optional<std::string> origin;
  std::vector<std::string> secrets;
};

// What must hold before the remote repository is created, so that a refusal leaves nothing behind: the folder is a
// repository's top or no repository at all, its origin is not taken, and none of the files git would commit looks
// like a secret. --force lets the last two through.
Result<Checked> checkBeforeCreating(const GitProgram& git, const std::string& dir, bool force) {
  Checked c;
  RepoPlace place = repoPlace(git, dir);
  if (place.kind == RepoPlace::kBelowTop) {
    return Fail("refusing to publish " + dir + ": it is a subfolder of the git repository " + place.top +
                ", whose origin, branch and whole history init-repo would change and push\n"
                "Run it at the top level of that repository or in a folder of its own");
  }
  if (place.kind == RepoPlace::kNoWorkTree) {
    return Fail("refusing to publish " + dir +
                ": it lies in a git repository without a work tree (a bare repository or a .git folder)\n"
                "Run it in the project's own folder");
  }
  c.repository = place.kind == RepoPlace::kTop;
  if (c.repository) c.origin = remoteURL(git, dir, "origin");
  if (c.origin && !force) {
    return Fail("refusing to replace remote origin: this repository's origin already points at " + *c.origin +
                "\nPass --force to point it at the new repository instead");
  }
  auto files = filesToPublish(git, dir, c.repository);
  if (!files) return Wrap("failed to list the files git would publish: ", std::move(files.error()));
  for (const auto& f : *files) {
    if (looksLikeSecret(f)) c.secrets.push_back(f);
  }
  if (!c.secrets.empty() && !force) {
    std::string list;
    for (const auto& f : c.secrets) list += "\n  " + shownPath(f);
    return Fail("refusing to publish files that look like secrets:" + list +
                "\nAdd them to .gitignore, or pass --force to publish them anyway");
  }
  return c;
}

// The run; `made` names the remote repository once it exists.
Status publish(App& app, cli::Command& cmd, const InitRepoOptions& opts, std::string& made) {
  auto dir = workingDirectory();
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::string name = opts.Args.empty() ? std::string() : std::string(TrimSpace(opts.Args[0]));
  if (name.empty()) name = baseName(*dir);
  std::string owner = opts.Org.empty() ? opts.Owner : opts.Org;
  std::string branch = opts.Branch.empty() ? kDefaultBranch : opts.Branch;
  std::string message = opts.Message.empty() ? kDefaultMessage : opts.Message;

  auto git = findGit(app.env);
  if (!git) return Fail("git binary not found in PATH. Please install git");
  auto checked = checkBeforeCreating(*git, *dir, opts.Force);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto client = getGitClientForAccount(app, opts.Account);
  if (!client) return std::unexpected(std::move(client.error()));

  std::ostream& out = cmd.Out();
  if (!checked->secrets.empty()) {
    out << "⚠️  Publishing files that look like secrets, as --force allows:";
    for (const auto& f : checked->secrets) out << " " << shownPath(f);
    out << "\n";
  }
  out << "🔨 Creating remote repository '" << name << "' on " << client->AccountName << " (" << client->BaseURL
      << ")...\n";
  out.flush();
  git::CreateRepoOptions create{name, opts.Description, opts.Private, false, branch, owner};
  auto created = client->CreateRepository(create);
  if (!created) return Wrap("failed to create remote repository: ", std::move(created.error()));
  made = created->HTMLURL.empty() ? created->FullName : created->HTMLURL;

  std::string remote = originURL(*created, opts.HTTPS);
  // The address comes from the server; git would read one that begins with "-" as an option.
  if (remote.empty()) {
    return Fail("the server's answer for the created repository names no SSH, clone or web URL to push to");
  }
  if (remote.starts_with("-")) {
    return Fail("refusing the remote URL \"" + remote + "\" from the server's answer: it begins with \"-\"");
  }

  out << "📦 Setting up local git repository in " << *dir << "...\n";
  out.flush();
  if (!checked->repository) {
    if (auto s = runGitCmd(*git, *dir, {"init"}); !s) {
      return Wrap("failed to initialize git repository: ", std::move(s.error()));
    }
  }
  // The plain rename: a branch that already has the name stays, and this step's failure is ignored.
  (void)runGitCmd(*git, *dir, {"branch", "-m", "--", branch});
  if (checked->origin) {
    out << "🔁 Replacing remote origin (was " << *checked->origin << ")...\n";
    out.flush();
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
    const std::string& where = created->HTMLURL.empty() ? remote : created->HTMLURL;
    return Wrap("failed to push to remote repository (" + remote + "): ", std::move(s.error()),
                "\nThe remote repository exists now: " + where +
                    "\nMake sure your SSH key or Git credentials are configured for remote access, then retry the "
                    "push with:\n  " + retryPushCommand(branch));
  }

  out << "\n✅ Repository successfully created and published!\n";
  if (!created->HTMLURL.empty()) out << "   🔗 Web URL: " << created->HTMLURL << "\n";
  out << "   📡 Remote:  " << remote << "\n";
  out << "   🌿 Branch:  " << branch << "\n";
  return {};
}

Status runInitRepo(App& app, cli::Command& cmd, const InitRepoOptions& opts) {
  // From the creation on, an interrupt lets the step under way end and starts no other.
  interrupt::ChangesGuard guard;
  std::string made;
  auto s = publish(app, cmd, opts, made);
  if (!s && interrupt::Count() > 0) {
    std::string where = made.empty() ? "no remote repository was created" : "the remote repository " + made +
                                                                              " exists now";
    return Wrap("interrupted (" + where + "): ", std::move(s.error()));
  }
  return s;
}

}  // namespace

void addInitRepoCommand(App& app, cli::Command& git) {
  cli::Command& init = git.AddCommand();
  init.use = "init-repo [name]";
  init.aliases = {"init", "create", "new"};
  init.short_help = "Create a remote Git repository and push the current project directory";
  init.long_help =
      "Creates a new remote repository on your configured Git provider (Gitea / Forgejo / GitHub / GitLab)\n"
      "for the current working directory, initializes Git locally if needed, creates an initial commit,\n"
      "and pushes the branch to remote origin. On GitLab, --org is a group's full path (group/subgroup).\n"
      "\n"
      "Before anything is created it refuses, so that it publishes only what you mean:\n"
      "  - a folder inside another repository that is not its top level: it would re-point that repository's\n"
      "    origin and push its whole history. Run it at the top level or in a folder of its own.\n"
      "  - a repository whose remote origin already points elsewhere (the URL is named). --force replaces it\n"
      "    and prints the old URL.\n"
      "  - files git would commit that look like secrets (.env and .env.* but .env.example and .env.sample,\n"
      "    *.pem, *.key, *.p12, *.pfx, *.kdbx, id_rsa*, id_ed25519*, id_ecdsa*, .npmrc, .netrc, credentials*).\n"
      "    Add them to .gitignore; --force publishes them anyway.\n"
      "Git never asks for a password on the terminal: a remote that needs credentials git has no helper for\n"
      "fails with git's words. When the push fails, the remote repository exists and the error shows the\n"
      "command that retries the push.\n"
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
  o.Bool("force", 0, "Replace an existing remote origin and publish files that look like secrets",
         &InitRepoOptions::Force);
  o.Run(app, runInitRepo);
}

}  // namespace ostrel::cmd
