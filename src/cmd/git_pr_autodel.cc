// `git pr-autodel`: switch the delete-branch-after-merge setting of repositories on or off.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "cli/command.h"
#include "cmd/app.h"
#include "cmd/commands.h"
#include "cmd/helper_clients.h"
#include "cmd/helper_cmd.h"
#include "cmd/options.h"

namespace ostrel::cmd {

namespace {

/// Updates of a bulk run in flight at once.
constexpr std::size_t kMaxUpdates = 8;
/// Width of the full name in a bulk result line, in code points.
constexpr std::size_t kNameWidth = 30;

// Both `enable` and `disable` fill this from the flags that addSwitch binds. The direction is not
// in here: it travels beside the options as a bool.
struct SwitchOptions {
  std::vector<std::string> Args;
  std::string Owner;
  bool All = false;
  bool Yes = false;
  std::string Account;
  bool AllAccounts = false;
};

// One repository of a bulk update, with the client of the account that listed it.
struct targetRepo {
  // Moved out of the account's listing, so the target owns its record once that listing is gone.
  git::Repository Repo;
  // Borrowed: points into the client list held by handleSetPRAutoDel, which must outlive the
  // targets and must not be resized while they exist.
  const git::Client* Client = nullptr;
};

// `text` followed by spaces up to `width` code points; never cut.
std::string padRight(std::string_view text, std::size_t width) {
  // Counting code points instead of bytes keeps accented names aligned: "ops/café-ñandú" is 17
  // bytes but 14 code points, so a width of 30 adds 16 spaces.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    if (!NextCodePoint(text, i, c)) ++i;  // a stray byte counts as one
    ++count;
  }
  std::string out(text);
  // The comparison also guards the unsigned subtraction, which would wrap to a huge count for a
  // text longer than `width`.
  if (count < width) out.append(width - count, ' ');
  return out;
}

// Prefers the login of the owner record and falls back to the part of the full name before the
// first "/": "ops/nologin" gives "ops". Empty when there is neither.
std::string ownerName(const git::Repository& r) {
  if (!r.Owner.UserName.empty()) return r.Owner.UserName;
  auto slash = r.FullName.find('/');
  return slash == std::string::npos ? std::string() : r.FullName.substr(0, slash);
}

// Splits at the first "/" like ownerName, so when both fall back the two parts still join to the
// full name: "Docker/sub/web" gives "Docker" and "sub/web".
std::string repoName(const git::Repository& r) {
  if (!r.Name.empty()) return r.Name;
  auto slash = r.FullName.find('/');
  return slash == std::string::npos ? std::string() : r.FullName.substr(slash + 1);
}

// Changes the one repository named by the first argument and needs `opts.Args` not to be empty. It
// asks no question, so --yes makes no difference, and --all-accounts is not consulted: the client
// comes from --account or the default.
Status setSingle(App& app, cli::Command& cmd, const SwitchOptions& opts, bool enable, const char* stateName) {
  // The account's dialect decides how the argument divides.
  auto client = getGitClientForAccount(app, opts.Account);
  if (!client) return std::unexpected(std::move(client.error()));
  auto repo = parseRepoArgFor(*client, opts.Args[0]);
  if (!repo) return std::unexpected(std::move(repo.error()));
  // These names refer into `repo`, which has to stay alive and unmoved for the rest of the
  // function.
  auto& [owner, name] = *repo;
  auto updated = client->SetAutoDeleteBranch(owner, name, enable);
  if (!updated) {
    return Wrap("failed to update " + owner + "/" + name + " (" + client->AccountName + "): ",
                std::move(updated.error()));
  }
  // The name and the current value come from the server's answer, not from what was typed or
  // requested.
  cmd.Out() << "✅ PR Auto-Delete for '" << updated->FullName << "' (" << client->AccountName << ") successfully "
            << stateName << " (Current value: " << (updated->IsAutoDeleteBranch() ? "true" : "false") << ").\n";
  return {};
}

// Bulk runs go through fixed stages: list every selected account, ask once about the total, then
// update in parallel. Nothing is changed before the question is answered or --yes has skipped it.
Status handleSetPRAutoDel(App& app, cli::Command& cmd, const SwitchOptions& opts, bool enable) {
  const char* actionName = enable ? "enable" : "disable";
  const char* stateName = enable ? "enabled" : "disabled";
  if (!opts.Args.empty()) return setSingle(app, cmd, opts, enable, stateName);
  // --all-accounts and --yes do not count as a scope: without an owner or --all the run stops
  // here, before any client is made.
  if (opts.Owner.empty() && !opts.All) {
    return missingRequirement(
        cmd, "Specify a repository (e.g. 'Docker/authentik') or use '--owner <name>' / '--all'");
  }

  auto clients = getSelectedGitClients(app, opts.Account, opts.AllAccounts);
  if (!clients) return std::unexpected(std::move(clients.error()));
  // An owner narrows the selection also with --all, so the question never names an owner while counting more.
  bool byOwner = !opts.Owner.empty();
  // An account that could not be listed leaves the run incomplete: the rest goes on, and the run ends with 1.
  bool incomplete = false;
  std::vector<targetRepo> targets;
  // Has to iterate by reference: the targets keep `&client`, which would dangle if each round
  // worked on a copy.
  for (const auto& client : *clients) {
    auto repos = byOwner ? client.ListOwnerRepositories(opts.Owner) : client.ListRepositories();
    if (!repos) {
      cmd.Err() << "⚠️  Warning retrieving account '" << client.AccountName << "': " << repos.error().message()
                << "\n";
      incomplete = true;
      continue;
    }
    // Nothing is merged across accounts: a repository that two of them list becomes two targets,
    // each updated through its own client and counted separately.
    for (auto& r : *repos) targets.push_back({std::move(r), &client});
  }

  std::ostream& out = cmd.Out();
  // Checked before the question, so nobody is asked to confirm a change to nothing. With an
  // unlisted account the empty result proves little, hence the incomplete ending.
  if (targets.empty()) {
    if (byOwner) {
      out << "No repositories found for owner '" << opts.Owner << "'.\n";
    } else {
      out << "No repositories found.\n";
    }
    if (incomplete) return incompleteRun();
    return {};
  }
  std::string count = std::to_string(targets.size());
  std::string scope = "all " + count + " repositories";
  if (byOwner) scope += " of owner '" + opts.Owner + "'";
  // An error here means that no answer could be had, such as input that ended; an explicit no is a
  // value of false and not a failure.
  auto go = confirmUnlessYes(app, opts.Yes,
                             std::string("Do you really want to ") + actionName + " PR Auto-Delete for " + scope + "?");
  if (!go) return std::unexpected(std::move(go.error()));
  // Declining ends the run normally unless an account could not be listed, which still has to show
  // in the exit status.
  if (!*go) {
    if (incomplete) return incompleteRun();
    return {};
  }
  out << "\nUpdating " << count << " repositories...\n";
  // Shows the heading before the wait for the first server answer.
  out.flush();

  // Built in the same order as `targets`, one job for each: the callback below uses a job's index
  // to find its target, so neither list may be filtered or sorted alone.
  std::vector<git::RepoChange> jobs;
  jobs.reserve(targets.size());
  for (const auto& t : targets) {
    // The pull request state goes along from the listing, since Gitea updates depend on it. The
    // numeric ID is passed for GitLab alone; other dialects get 0 and are addressed by owner and
    // name.
    jobs.push_back({t.Client, ownerName(t.Repo), repoName(t.Repo), t.Repo.HasPullRequests,
                    t.Client->IsGitLab() ? t.Repo.ID : 0});
  }
  ChangeTally tally(targets.size());
  // Results arrive on this thread one at a time, in the order the requests finish: each line is written whole.
  git::SetAutoDeleteBranches(jobs, enable, kMaxUpdates, [&](std::size_t i, Result<git::Repository> r) {
    const targetRepo& t = targets[i];
    // The tally sees each result before anything is printed, failures included, and a false return
    // suppresses the line.
    if (!tally.Take(r)) return;
    // Takes the progress display off the terminal first, so that the result line does not run into
    // it.
    app.progress.Clear();
    if (!r) {
      out << "❌ Error updating [" << t.Client->AccountName << "] " << t.Repo.FullName << ": " << r.error().message()
          << "\n";
    } else {
      out << "✅ [" << t.Client->AccountName << "] " << padRight(t.Repo.FullName, kNameWidth)
          << " -> PR Auto-Delete " << stateName << "\n";
    }
    out.flush();
  });
  out << "\nDone: " << tally.Done() << " of " << count << " repositories successfully updated.\n";
  // Failed updates and accounts that could not be listed both feed the final status, so a run
  // whose updates all succeeded can still end with 1.
  return tally.Finish(out, incomplete);
}

// A repository names the one to change; --owner and --all choose many. Both at once leave it unclear which was
// meant, so the run stops before any request.
Status singleOrBulk(cli::Command& cmd, const std::vector<std::string>& args) {
  if (args.empty()) return {};
  std::vector<std::string> set;
  for (const char* name : {"owner", "all"}) {
    // Looks at whether the flag was given and not at its value. The names are collected in the
    // order of the list above, whatever order the command line had.
    if (cli::Flag* f = cmd.LookupFlag(name); f != nullptr && f->changed) set.push_back(std::string("--") + name);
  }
  if (set.empty()) return {};
  std::string names = "a repository argument";
  // Puts " and " before the last name and commas before the others: both flags give "a repository
  // argument, --owner and --all", one gives "a repository argument and --owner".
  for (std::size_t i = 0; i < set.size(); ++i) names += (i + 1 == set.size() ? " and " : ", ") + set[i];
  return Fail(names + " cannot be used together");
}

// This and runDisable fix the direction, so that addSwitch can take either one as a handler of the
// same signature.
Status runEnable(App& app, cli::Command& cmd, const SwitchOptions& opts) {
  return handleSetPRAutoDel(app, cmd, opts, true);
}
Status runDisable(App& app, cli::Command& cmd, const SwitchOptions& opts) {
  return handleSetPRAutoDel(app, cmd, opts, false);
}

// What both commands refuse and when they end with 1.
constexpr const char* kRules =
    "A repository counts as changed only when the server's answer shows the new value; otherwise its line is a\n"
    "failure. Gitea and Forgejo apply the setting only together with \"has_pull_requests\": true, which is sent\n"
    "only for repositories whose pull requests are on: one whose pull requests are disabled is reported as failed\n"
    "and left as it is, since pull requests are never switched on here.\n"
    "A repository argument with --owner or --all is refused before any request; --owner with --all changes only\n"
    "that owner's repositories. On GitLab, --owner with a group's full path (Docker or Docker/sub) takes the\n"
    "projects of its subgroups too.\n"
    "Exit status 1 when any account or repository could not be read or changed; the output holds the rest.";

// Registers one direction under `group`. Both get identical flags, rules and argument check from
// here, so they can differ only in name, aliases, help and handler.
void addSwitch(App& app, cli::Command& group, const char* use, std::vector<std::string> aliases,
               const char* short_help, OptionsOf<SwitchOptions>::RunWith run) {
  cli::Command& cmd = group.AddCommand();
  cmd.use = use;
  cmd.aliases = std::move(aliases);
  cmd.short_help = short_help;
  cmd.long_help = std::string(short_help) + ".\n\n" + kRules;
  // Runs as the argument check, ahead of the handler, which is why handleSetPRAutoDel can take a
  // repository argument to mean single mode without looking at --owner or --all.
  cmd.args = singleOrBulk;
  OptionsOf<SwitchOptions> o(cmd);
  o.String("owner", 'o', "Apply to all repositories belonging to this owner/organization", &SwitchOptions::Owner);
  o.Bool("all", 'a', "Apply to all accessible repositories", &SwitchOptions::All);
  o.Bool("yes", 'y', "Skip interactive confirmation prompt", &SwitchOptions::Yes);
  o.String("account", 'A', "Select specific Git account (default: configured default account)",
           &SwitchOptions::Account);
  o.Bool("all-accounts", 0, "Apply across all configured Git accounts", &SwitchOptions::AllAccounts);
  o.Run(app, run);
}

}  // namespace

// The group gets no handler of its own here; the work hangs on the two subcommands added at the
// end.
void addPrAutodelCommands(App& app, cli::Command& git) {
  cli::Command& group = git.AddCommand();
  group.use = "pr-autodel";
  group.aliases = {"set-pr-autodel", "pr-branch-del", "autodel"};
  group.short_help = "Enable or disable automatic PR branch deletion after merge";
  group.long_help =
      "Controls the repository setting to automatically delete head branches upon pull request merge.\n"
      "Compatible with Gitea, Forgejo, GitHub (delete_branch_on_merge) and GitLab\n"
      "(remove_source_branch_after_merge; a project of a subgroup is named group/subgroup/name).\n"
      "Can be applied to a single repository, all repositories of an owner/organization, or all accessible "
      "repositories.\n"
      "\n" +
      std::string(kRules) +
      "\n"
      "\n"
      "Examples:\n"
      "  # Enable or disable for a single repository:\n"
      "  ostrel git pr-autodel enable Docker/authentik\n"
      "  ostrel git pr-autodel disable Docker/authentik\n"
      "\n"
      "  # For all repositories of an owner/organization (e.g. 'Docker'):\n"
      "  ostrel git pr-autodel enable --owner Docker\n"
      "  ostrel git pr-autodel disable --owner Docker -y\n"
      "\n"
      "  # On a specific Git account (e.g. GitHub):\n"
      "  ostrel git pr-autodel enable --account github --owner my-org\n"
      "\n"
      "  # Globally for ALL accessible repositories:\n"
      "  ostrel git pr-autodel enable --all";

  // The aliases let a state be written as the subcommand: `autodel off ops/a` is the same as
  // `pr-autodel disable ops/a`.
  addSwitch(app, group, "enable [owner/repo]", {"on", "1", "true"},
            "Enable automatic deletion of PR branches after merge", runEnable);
  addSwitch(app, group, "disable [owner/repo]", {"off", "0", "false"},
            "Disable automatic deletion of PR branches after merge", runDisable);
}

}  // namespace ostrel::cmd
