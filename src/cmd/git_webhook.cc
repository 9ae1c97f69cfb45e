// `git webhook`: list, delete and prune webhooks.
#include <algorithm>

#include "cli/command.h"
#include "cli/tabwriter.h"
#include "cmd/app.h"
#include "cmd/commands.h"
#include "cmd/helper_clients.h"
#include "cmd/helper_cmd.h"
#include "cmd/options.h"
#include "cmd/output.h"
#include "cmd/records.h"

namespace ostrel::cmd {

namespace {

/// Deletions of a prune in flight at once.
constexpr std::size_t kMaxDeletions = 8;

// Bound to the flags of `webhook list`. The handler reads `Args.at(0)` without a check of its own,
// which relies on the `ExactArgs(1)` set in `addWebhookCommands`.
struct ListOptions {
  std::vector<std::string> Args;
  std::string Account;
  bool NoHeader = false;
  std::string Output = "table";
};

// `ID`, `All` and `URL` choose between three modes. Zero, false and the empty string stand for
// "not given", so `--id 0` is the same as no `--id` at all.
struct DeleteOptions {
  std::vector<std::string> Args;
  std::string Account;
  std::int64_t ID = 0;
  bool All = false;
  std::string URL;
  bool Yes = false;
};

// There is no `Args` here: a prune takes its repositories from the accounts' listings. `URL` is
// mandatory, but it is the handler that enforces this.
struct PruneOptions {
  std::string URL;
  bool DryRun = false;
  bool Yes = false;
  std::string Account;
  bool AllAccounts = false;
  bool NoHeader = false;
  std::string Output = "table";
};

// The owner may itself hold slashes: "Docker/sub" and "app" give "Docker/sub/app", a project in a
// nested GitLab group.
std::string repoName(const std::string& owner, const std::string& repo) { return owner + "/" + repo; }

// Checks the format, picks the account, divides the argument and sends one listing request, then
// prints records or a table. Each step returns its own error, so a failure leaves stdout empty.
Status runWebhookList(App& app, cli::Command& cmd, const ListOptions& opts) {
  // Parsed before the client is chosen, so that a mistyped format ends the run before any request.
  auto format = parseOutputFormat(opts.Output);
  if (!format) return std::unexpected(std::move(format.error()));
  // The account's dialect decides how the argument divides.
  auto client = getGitClientForAccount(app, opts.Account);
  if (!client) return std::unexpected(std::move(client.error()));
  auto repo = parseRepoArgFor(*client, opts.Args.at(0));
  if (!repo) return std::unexpected(std::move(repo.error()));
  // These are references into `repo`, which therefore has to stay alive as long as the two names
  // are used.
  auto& [owner, name] = *repo;
  auto hooks = client->ListHooks(owner, name);
  if (!hooks) {
    return Wrap("failed to retrieve webhooks for " + repoName(owner, name) + " (" + client->AccountName + "): ",
                std::move(hooks.error()));
  }
  std::ostream& out = cmd.Out();
  // This branch comes before the test for an empty list: with JSON, no hooks must give an empty
  // array and not the sentence below.
  if (*format == OutputFormat::kJSON) {
    auto records = nlohmann::ordered_json::array();
    for (const auto& h : *hooks) records.push_back(hookRecord(*client, repoName(owner, name), h));
    return writeJSON(out, records);
  }
  // The sentence is a result and not a header, so `--no-header` does not suppress it.
  if (hooks->empty()) {
    out << "No webhooks found in repository " << repoName(owner, name) << " (" << client->AccountName << ").\n";
    return {};
  }
  if (!opts.NoHeader) out << "Webhooks for " << repoName(owner, name) << " (Account: " << client->AccountName << "):\n";
  // Rows are handed over with tabs between the cells and are lined up by the writer. Without the
  // two header rows the column widths follow from the data alone.
  cli::TabWriter w(cmd);
  if (!opts.NoHeader) {
    w.Write("ID\tTYPE\tSTATUS\tEVENTS\tTARGET URL\n");
    w.Write("--\t----\t------\t------\t----------\n");
  }
  for (const auto& h : *hooks) {
    std::string events;
    // The comma is put in front of each event except the first: "push" stays "push", and a second
    // event "tag" makes it "push,tag".
    for (const auto& e : h.Events) events += (events.empty() ? "" : ",") + e;
    // An empty type falls back to the hook's name, and an empty event list to "-". The target has
    // no such fallback, so a hook without one ends its row with an empty cell.
    w.Write(std::to_string(h.ID) + "\t" + (h.Type.empty() ? h.Name : h.Type) + "\t" +
            (h.Active ? "active" : "inactive") + "\t" + (events.empty() ? "-" : events) + "\t" + h.TargetURL() +
            "\n");
  }
  return w.Flush();
}

// Handles the single mode (`--id`) and the batch modes (`--all`, `--url`). The single mode returns
// a failed deletion as the error of the run; a batch reports each failure on its own line, goes
// on, and lets the tally decide the status.
Status runWebhookDelete(App& app, cli::Command& cmd, const DeleteOptions& opts) {
  // Checked before the client is made, so an incomplete command line costs no request.
  if (opts.ID == 0 && !opts.All && opts.URL.empty()) {
    return missingRequirement(cmd,
                              "Specify what to delete:\n"
                              "  --id <id> (single webhook)\n"
                              "  --all (all webhooks in repo)\n"
                              "  --url <url> (webhooks matching target URL)");
  }
  auto client = getGitClientForAccount(app, opts.Account);
  if (!client) return std::unexpected(std::move(client.error()));
  auto repo = parseRepoArgFor(*client, opts.Args.at(0));
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto& [owner, name] = *repo;
  std::ostream& out = cmd.Out();

  // One listing serves every mode: the single mode checks that the id exists before it asks anything.
  auto hooks = client->ListHooks(owner, name);
  if (!hooks) return Wrap("failed to retrieve webhooks for " + repoName(owner, name) + ": ", std::move(hooks.error()));

  // Tested first, which is unambiguous because the command declares the three mode flags as
  // exclusive.
  if (opts.ID != 0) {
    // Searches by the `ID` member through a projection. The iterator points into `hooks`, and the
    // question below reads the target from it.
    auto hook = std::ranges::find(*hooks, opts.ID, &git::Hook::ID);
    if (hook == hooks->end()) {
      return Fail("webhook #" + std::to_string(opts.ID) + " not found in " + repoName(owner, name));
    }
    auto go = confirmUnlessYes(app, opts.Yes,
                               "Do you really want to delete webhook #" + std::to_string(opts.ID) + " (" +
                                   hook->TargetURL() + ") in " + repoName(owner, name) + "?");
    if (!go) return std::unexpected(std::move(go.error()));
    // A "no" ends the run with success, whereas input that ends without an answer comes back as
    // the error handled one line above.
    if (!*go) return {};
    if (auto s = client->DeleteHook(owner, name, opts.ID); !s) {
      return Wrap("failed to delete webhook #" + std::to_string(opts.ID) + ": ", std::move(s.error()));
    }
    out << "✅ Webhook #" << opts.ID << " in " << repoName(owner, name) << " successfully deleted.\n";
    return {};
  }

  std::vector<git::Hook> targets;
  // The loop variable is not const because matching hooks are moved out. `hooks` must not be read
  // after this loop.
  for (auto& h : *hooks) {
    // The filter is a case-sensitive substring: "ci" matches the hosts "ci" and "old-ci" but not
    // "CI". `--all` short-circuits the test, so its empty `URL` is not looked at.
    if (opts.All || h.TargetURL().find(opts.URL) != std::string::npos) targets.push_back(std::move(h));
  }
  // Returns before the question, so there is nothing to confirm when nothing matches, and the run
  // counts as a success.
  if (targets.empty()) {
    out << "No matching webhooks found to delete.\n";
    return {};
  }
  // Printed with `--yes` too, so the output of an unattended run still names what it set out to
  // delete.
  out << "The following webhooks in " << repoName(owner, name) << " (" << client->AccountName << ") will be deleted:\n";
  for (const auto& h : targets) out << " - ID " << h.ID << ": " << h.TargetURL() << "\n";
  auto go = confirmUnlessYes(app, opts.Yes, "Confirm deletion of " + std::to_string(targets.size()) + " webhook(s)?");
  if (!go) return std::unexpected(std::move(go.error()));
  if (!*go) return {};
  // Created with the number of targets, then fed each result. `Take` returning false ends the loop
  // without a line for that hook; otherwise a failed deletion is printed and the next one follows.
  ChangeTally tally(targets.size());
  for (const auto& h : targets) {
    auto s = client->DeleteHook(owner, name, h.ID);
    if (!tally.Take(s)) break;
    if (!s) {
      out << "❌ Failed to delete webhook #" << h.ID << " (" << h.TargetURL() << "): " << s.error().message() << "\n";
    } else {
      out << "✅ Deleted webhook #" << h.ID << " (" << h.TargetURL() << ")\n";
    }
    // Flushed per hook, so that each result shows while the following request is still running.
    out.flush();
  }
  out << "\nSuccessfully deleted " << tally.Done() << " of " << targets.size() << " webhook(s).\n";
  return tally.Finish(out);
}

// One webhook found by a prune.
struct matchedHook {
  // `runWebhookPrune` fills this struct by position in a braced list. Reordering or inserting a
  // field means changing that list as well.
  std::string Account;
  std::string Owner;
  std::string Repo;
  std::int64_t HookID = 0;
  std::int64_t ProjectID = 0;  // GitLab's projects are named by it
  std::string URL;
  std::string Type;
  bool Active = false;
  // The full name as the listing gave it, used for display and records; `Owner` and `Repo` are the
  // same name divided for the delete request.
  std::string RepoRef;
  // Points into the vector of clients held by `runWebhookPrune`, not owned. It stays valid because
  // that vector outlives the matches and is not changed after the search.
  const git::Client* Client = nullptr;
  git::Hook Hook;  // as listed, for its record
};

// Works in phases: search every selected account, show all matches, ask once, then delete
// concurrently. Nothing is deleted until the whole search is done, so the question can give the
// full number.
Status runWebhookPrune(App& app, cli::Command& cmd, const PruneOptions& opts) {
  auto format = parseOutputFormat(opts.Output);
  if (!format) return std::unexpected(std::move(format.error()));
  // Records are for looking before deleting; a run that deletes reports line by line.
  bool json = *format == OutputFormat::kJSON;
  // Refused before the accounts are even selected, so no request is sent.
  if (json && !opts.DryRun) return Fail("--output json is only for a preview: add --dry-run");
  if (json) app.progress.Disable();
  // An empty filter has to stop here: searching for an empty string succeeds at position 0 of
  // every target, so all hooks would match.
  if (opts.URL.empty()) return missingRequirement(cmd, "The flag '--url' (or '-u') is required");
  auto clients = getSelectedGitClients(app, opts.Account, opts.AllAccounts);
  if (!clients) return std::unexpected(std::move(clients.error()));
  std::ostream& out = cmd.Out();
  if (!json) out << "🔍 Searching repositories for webhooks matching '" << opts.URL << "'...\n";

  std::vector<matchedHook> matches;
  // An account or a repository that could not be read may hide matches: the rest is still shown and deleted, and
  // the run ends with 1.
  bool incomplete = false;
  // Iterates by reference because the address of `client` is stored in each match; a copy would be
  // gone after its iteration.
  for (const auto& client : *clients) {
    auto repos = client.ListRepositoriesWithHooks();
    if (!repos) {
      cmd.Err() << "⚠️  Warning searching account '" << client.AccountName << "': " << repos.error().message() << "\n";
      incomplete = true;
      continue;
    }
    for (const auto& r : *repos) {
      // The repository itself was listed but its hooks were not. That is different from having
      // none, hence the warning and the mark on the run.
      if (r.HooksError) {
        cmd.Err() << "⚠️  Warning searching webhooks of '" << r.FullName << "' in account '" << client.AccountName
                  << "': " << r.HooksError->message() << "\n";
        incomplete = true;
        continue;
      }
      auto parsed = parseRepoArgFor(client, r.FullName);
      if (!parsed) continue;
      for (const auto& h : r.Hooks) {
        std::string target = h.TargetURL();
        if (target.find(opts.URL) == std::string::npos) continue;
        // The project number is set for GitLab only and is 0 elsewhere. Matches are not merged: a
        // hook that two accounts can see is entered twice, once per account.
        matches.push_back({client.AccountName, parsed->first, parsed->second, h.ID, client.IsGitLab() ? r.ID : 0,
                           target, h.Type, h.Active, r.FullName, &client, h});
      }
    }
  }
  // Captures by reference and is called at the exits that follow the search, so a preview, an
  // empty result or a declined question still reports a partial read.
  auto finished = [&]() -> Status { return incomplete ? incompleteRun() : Status{}; };
  if (json) {
    auto records = nlohmann::ordered_json::array();
    for (const auto& m : matches) records.push_back(hookRecord(*m.Client, m.RepoRef, m.Hook));
    if (auto s = writeJSON(out, records); !s) return s;
    return finished();
  }
  if (matches.empty()) {
    out << "No webhooks found matching URL filter '" << opts.URL << "'.\n";
    return finished();
  }
  if (!opts.NoHeader) out << "\nMatching Webhooks (" << matches.size() << "):\n";
  // With `--all-accounts` the column is there even if only one account is configured, so the
  // layout does not depend on how many there are.
  bool withAccount = opts.AllAccounts || clients->size() > 1;
  cli::TabWriter w(cmd);
  if (!opts.NoHeader) {
    if (withAccount) {
      w.Write("ACCOUNT\tREPOSITORY\tID\tTYPE\tSTATUS\tTARGET URL\n");
      w.Write("-------\t----------\t--\t----\t------\t----------\n");
    } else {
      w.Write("REPOSITORY\tID\tTYPE\tSTATUS\tTARGET URL\n");
      w.Write("----------\t--\t----\t------\t----------\n");
    }
  }
  for (const auto& m : matches) {
    std::string row = m.RepoRef + "\t" + std::to_string(m.HookID) + "\t" + (m.Type.empty() ? "-" : m.Type) + "\t" +
                      (m.Active ? "active" : "inactive") + "\t" + m.URL + "\n";
    w.Write(withAccount ? m.Account + "\t" + row : row);
  }
  (void)w.Flush();
  out << "\n";
  // Tested before the question, so `--dry-run` wins when `--yes` is given as well.
  if (opts.DryRun) {
    out << "ℹ️  Dry-run mode active. No webhooks were deleted.\n";
    return finished();
  }
  auto go = confirmUnlessYes(app, opts.Yes,
                             "Do you really want to delete all " + std::to_string(matches.size()) +
                                 " matching webhook(s)?");
  if (!go) return std::unexpected(std::move(go.error()));
  if (!*go) return finished();
  out << "\nDeleting webhooks...\n";
  std::vector<git::HookDeletion> jobs;
  jobs.reserve(matches.size());
  // Keeps the order of `matches`, since the callback below uses a job's index to find its match.
  for (const auto& m : matches) jobs.push_back({m.Client, m.Owner, m.Repo, m.HookID, m.ProjectID});
  ChangeTally tally(matches.size());
  // Results arrive on this thread one at a time, in the order the requests finish: each line is written whole.
  git::DeleteHooks(jobs, kMaxDeletions, [&](std::size_t i, Status s) {
    const matchedHook& m = matches[i];
    if (!tally.Take(s)) return;
    // Removes the progress display before the result line is printed, so that the two do not share
    // a line.
    app.progress.Clear();
    if (!s) {
      out << "❌ Error deleting [" << m.Account << "] " << m.RepoRef << " (Webhook #" << m.HookID
          << "): " << s.error().message() << "\n";
    } else {
      out << "✅ Deleted: [" << m.Account << "] " << m.RepoRef << " -> Webhook #" << m.HookID << " (" << m.URL
          << ")\n";
    }
    out.flush();
  });
  out << "\nDone: " << tally.Done() << " of " << matches.size() << " webhook(s) successfully deleted.\n";
  // `incomplete` goes into the final status: a run whose deletions all succeeded still ends with 1
  // if something could not be read.
  return tally.Finish(out, incomplete);
}

}  // namespace

// Adds the group and its three subcommands. For each, an `OptionsOf` binder ties flags to the
// members of an options struct, and `Run` connects that struct with its handler.
void addWebhookCommands(App& app, cli::Command& git) {
  cli::Command& group = git.AddCommand();
  group.use = "webhook";
  group.aliases = {"webhooks", "hook", "hooks"};
  group.short_help = "Manage Git webhooks";
  group.long_help = "Commands to list, delete, and prune webhooks in Git repositories.";

  cli::Command& list = group.AddCommand();
  list.use = "list <owner/repo>";
  list.short_help = "List all webhooks configured for a specific repository";
  list.long_help = list.short_help + ".\n\n" + membersHelp(kHookMembers);
  list.args = cli::ExactArgs(1);
  OptionsOf<ListOptions> lo(list);
  lo.String("account", 'A', "Select specific Git account (default: configured default account)",
            &ListOptions::Account);
  lo.Inherited("no-header", &ListOptions::NoHeader);
  addOutputFlag(list);
  lo.Inherited("output", &ListOptions::Output);
  lo.Run(app, runWebhookList);

  cli::Command& del = group.AddCommand();
  del.use = "delete <owner/repo>";
  del.aliases = {"del", "remove", "rm"};
  del.short_help = "Delete webhooks from a repository";
  del.long_help =
      "Deletes webhooks from a repository by ID, URL filter, or all at once.\n"
      "\n"
      "--id, --all and --url cannot be combined, and an --id the repository does not have is refused, both\n"
      "before anything is asked or deleted. The exit status is 1 when a deletion fails.\n"
      "\n"
      "Examples:\n"
      "  ostrel git webhook delete Docker/authentik --id 12\n"
      "  ostrel git webhook delete Docker/authentik --all\n"
      "  ostrel git webhook delete Docker/authentik --url ci.example.com";
  del.args = cli::ExactArgs(1);
  // Enforced before the handler runs, so combining two modes neither asks a question nor sends a
  // request.
  del.exclusive_flags = {{"id", "all", "url"}};
  OptionsOf<DeleteOptions> d(del);
  d.String("account", 'A', "Select specific Git account (default: configured default account)",
           &DeleteOptions::Account);
  d.Int64("id", 'i', "ID of the webhook to delete", &DeleteOptions::ID).noun = "webhook id";
  d.Bool("all", 'a', "Delete all webhooks in the repository", &DeleteOptions::All);
  d.String("url", 'u', "Delete webhooks whose target URL contains this string", &DeleteOptions::URL);
  d.Bool("yes", 'y', "Skip interactive confirmation prompt", &DeleteOptions::Yes);
  d.Run(app, runWebhookDelete);

  cli::Command& prune = group.AddCommand();
  prune.use = "prune [flags]";
  prune.aliases = {"clean", "cleanup", "delete-all", "remove-all"};
  prune.short_help = "Delete webhooks matching a specific target URL across repositories";
  prune.long_help =
      "Searches repositories for webhooks with the given target URL and batch deletes them.\n"
      "Supports pruning within the default account, a specific account, or across all configured accounts "
      "using '--all-accounts'.\n"
      "The exit status is 1 when any account or repository could not be read, or a deletion failed; the output "
      "holds the rest.\n"
      "\n"
      "--output json is for a preview (--dry-run): one record per matching webhook.\n" +
      membersHelp(kHookMembers) +
      "\n"
      "\n"
      "Examples:\n"
      "  # Preview matching webhooks without deleting (Dry-Run):\n"
      "  ostrel git webhook prune --url ci.example.com --dry-run\n"
      "\n"
      "  # Prune matching webhooks in default account:\n"
      "  ostrel git webhook prune --url ci.example.com\n"
      "\n"
      "  # Prune matching webhooks across ALL configured accounts:\n"
      "  ostrel git webhook prune --url ci.example.com --all-accounts -y";
  OptionsOf<PruneOptions> p(prune);
  p.String("url", 'u', "Target URL filter of webhooks to delete (required)", &PruneOptions::URL);
  // The 0 in place of a letter means there is no short form, as with `--all-accounts` below.
  p.Bool("dry-run", 0, "Preview webhooks that would be deleted without modifying anything", &PruneOptions::DryRun);
  p.Bool("yes", 'y', "Skip interactive confirmation prompt", &PruneOptions::Yes);
  p.String("account", 'A', "Select specific Git account", &PruneOptions::Account);
  p.Bool("all-accounts", 0, "Search and delete across all configured Git accounts", &PruneOptions::AllAccounts);
  p.Inherited("no-header", &PruneOptions::NoHeader);
  addOutputFlag(prune);
  p.Inherited("output", &PruneOptions::Output);
  p.Run(app, runWebhookPrune);
}

}  // namespace ostrel::cmd
