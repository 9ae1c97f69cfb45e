// `kmd webhooks`: Komodo's stacks against the webhooks their repositories really have, and the mend.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/command.h"
#include "cli/tabwriter.h"
#include "cmd/app.h"
#include "cmd/commands.h"
#include "cmd/helper_clients.h"
#include "cmd/helper_cmd.h"
#include "cmd/helper_config.h"
#include "cmd/options.h"
#include "cmd/output.h"
#include "pkg/komodo/webhook.h"

namespace ostrel::cmd {

namespace {

/// Hook listings in flight at once.
constexpr std::size_t kMaxListings = 10;
/// Creations and deletions in flight at once.
constexpr std::size_t kMaxChanges = 8;
/// The secret store's key of the webhook secret for stacks without their own, after --secret; its environment
/// override is OSTREL_KOMODO_WEBHOOK_SECRET.
constexpr const char* kSecretKey = "komodo:webhook_secret";
constexpr const char* kSecretVariable = "OSTREL_KOMODO_WEBHOOK_SECRET";

struct WebhooksOptions {
  bool Orphans = false;
  bool Fix = false;
  bool Yes = false;
  std::string Action;
  std::string Secret;
  std::string Account;
  bool AllAccounts = false;
  bool NoHeader = false;
  std::string Output = "table";
};

enum class HookState { kOK, kMissing, kInactive, kWrongAction, kNoAccount, kNoRepo, kError };

constexpr const char* kStateNames[] = {"ok", "missing", "inactive", "wrong action", "no account", "no repo", "error"};

// One stack's row of the check, and what a mend needs of it.
struct stackCheck {
  std::string Name;
  std::string ID;
  std::string Repo;     // host/owner/name as the table shows it, "-" when the stack has none
  std::string Owner, RepoName;
  std::string Account;  // "-" when no account serves the host
  std::optional<bool> WebhookEnabled;  // nullopt when the stack's record could not be read
  std::string OwnSecret;               // the stack's webhook_secret; never printed
  const git::Client* Client = nullptr;
  std::optional<std::size_t> Listing;  // index of the repository's one hook listing
  HookState State = HookState::kMissing;
  std::string Detail;  // the action of an ok hook, the reason of an error
};

// What Komodo said of the stack that a hook outside the listing names. Only a gone stack's hook is deleted: Komodo
// lists only the stacks the key's user may read, so a stack missing from the listing may still be there.
enum class OrphanState { kGone, kHidden, kUnknown };

// One hook that names a stack the listing does not have.
struct orphanHook {
  std::string Account;
  std::string Owner, Repo, RepoRef;
  std::int64_t HookID = 0;
  std::string URL;
  std::string Target;  // the stack's id or name as the URL gives it
  const git::Client* Client = nullptr;
  OrphanState State = OrphanState::kGone;
  std::string Reason;  // why an unknown one could not be confirmed
};

// A table cell of outside text: tabs and line breaks would break the table's rows.
std::string cell(std::string s) {
  for (char& c : s) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

std::string orphanStateCell(const orphanHook& o) {
  return o.State == OrphanState::kHidden ? "hidden" : cell("unknown: " + o.Reason);
}

std::string stateCell(const stackCheck& s) {
  switch (s.State) {
    case HookState::kOK:
      return "ok (" + s.Detail + ")";
    case HookState::kError:
      return cell("error: " + s.Detail);
    default:
      return kStateNames[static_cast<int>(s.State)];
  }
}

// The address a client of this account talks to, as NewClient would make it.
std::string accountURL(const GitAccount& a) {
  if (a.URL.empty()) return std::string(git::DefaultBaseURL(a.Type));
  return a.URL;
}

// The account that serves `provider`: the default account when it does, else the first in name order.
std::optional<std::string> accountFor(const AppConfig& config, std::string_view provider) {
  std::optional<std::string> first;
  for (const auto& [name, account] : config.GitAccounts) {
    if (!komodo::ProviderMatchesURL(provider, accountURL(account))) continue;
    if (name == config.DefaultGitAccount) return name;
    if (!first) first = name;
  }
  return first;
}

// The state of one stack given its repository's hooks.
void classify(stackCheck& s, const std::vector<git::Hook>& hooks, const std::string& base, const std::string& action) {
  bool active_other = false, inactive = false;
  for (const auto& h : hooks) {
    auto t = komodo::ParseListenerURL(base, h.TargetURL());
    if (!t || !komodo::IsStackListener(*t, s.ID, s.Name)) continue;
    const std::string& its = t->rest[0];
    if (!h.Active) {
      inactive = true;
    } else if (!action.empty() && its != action) {
      active_other = true;
    } else {
      s.State = HookState::kOK;
      s.Detail = its;
      return;
    }
  }
  s.State = active_other ? HookState::kWrongAction : inactive ? HookState::kInactive : HookState::kMissing;
}

Status runKmdWebhooks(App& app, cli::Command& cmd, const WebhooksOptions& opts) {
  auto format = parseOutputFormat(opts.Output);
  if (!format) return std::unexpected(std::move(format.error()));
  // Records are for looking; a mend reports line by line.
  const bool json = *format == OutputFormat::kJSON;
  if (json && opts.Fix) return Fail("--output json is only for a check: leave out --fix");
  if (json) app.progress.Disable();
  if (!opts.Action.empty() && opts.Action != komodo::kActionRefresh && opts.Action != komodo::kActionDeploy) {
    return Fail("invalid action '" + opts.Action + "': use 'refresh' or 'deploy'");
  }
  // "-": the secret comes from standard input, read before anything else reads it (the question of --fix).
  std::string given_secret = opts.Secret;
  if (given_secret == "-") {
    auto read = secretFlagValue(app, "secret", given_secret, "Webhook secret: ");
    if (!read) return std::unexpected(std::move(read.error()));
    given_secret = std::move(*read);
  }
  auto kmd = getKomodoClient(app);
  if (!kmd) return std::unexpected(std::move(kmd.error()));
  auto info = kmd->GetCoreInfo();
  if (!info) return Wrap("failed to read the webhook base from Komodo: ", std::move(info.error()));
  std::string base = komodo::NormalizeWebhookBase(info->WebhookBaseURL);
  if (base.empty()) return Fail("Komodo reports no webhook base URL");
  auto stacks = kmd->ListStacksWithRecords();
  if (!stacks) return Wrap("failed to retrieve stacks from Komodo: ", std::move(stacks.error()));
  auto config = LoadAppConfig(app);
  if (!config) return std::unexpected(std::move(config.error()));
  // The accounts searched for orphans are chosen before anything is printed: a bad choice ends the run at once.
  std::vector<git::Client> selected;
  if (opts.Orphans) {
    auto clients = getSelectedGitClients(app, opts.Account, opts.AllAccounts);
    if (!clients) return std::unexpected(std::move(clients.error()));
    selected = std::move(*clients);
  }

  // Each stack's repository and account; each repository is listed once, whatever number of stacks share it.
  std::map<std::string, Result<git::Client>> clients;  // by account name; nodes stay put
  std::map<std::string, std::size_t> listing_of;       // "account\nowner/name" in lower case
  std::vector<git::HookListing> listings;
  std::vector<stackCheck> checks;
  checks.reserve(stacks->size());
  for (const auto& stack : *stacks) {
    komodo::StackRow row = komodo::ToRow(stack);
    stackCheck& s = checks.emplace_back();
    s.Name = stack.Item.Name;
    s.ID = stack.Item.ID;
    s.Account = "-";
    s.Repo = "-";
    if (stack.Record) {
      s.WebhookEnabled = row.WebhookEnabled;
      s.OwnSecret = stack.Record->Config.WebhookSecret;
    }
    std::string repo = row.Repo == "-" ? "" : std::string(Trim(row.Repo));
    std::string provider = row.GitProvider == "-" ? "" : std::string(Trim(row.GitProvider));
    if (provider.empty()) provider = komodo::kDefaultGitProvider;
    if (repo.empty()) {
      s.State = HookState::kNoRepo;
      continue;
    }
    s.Repo = provider + "/" + repo;
    auto account = accountFor(*config, provider);
    if (!account) {
      s.State = HookState::kNoAccount;
      continue;
    }
    s.Account = *account;
    auto it = clients.find(*account);
    if (it == clients.end()) it = clients.emplace(*account, getGitClientForAccount(app, *account)).first;
    if (!it->second) {
      s.State = HookState::kError;
      s.Detail = it->second.error().message();
      continue;
    }
    auto parsed = parseRepoArg(repo);
    if (!parsed) {
      s.State = HookState::kError;
      s.Detail = parsed.error().message();
      continue;
    }
    s.Owner = parsed->first;
    s.RepoName = parsed->second;
    s.Client = &*it->second;
    std::string key = Lower(*account + "\n" + s.Owner + "/" + s.RepoName);
    auto [at, added] = listing_of.emplace(key, listings.size());
    if (added) listings.push_back({s.Client, s.Owner, s.RepoName});
    s.Listing = at->second;
  }
  auto hooks = git::ListHooksOfRepositories(listings, kMaxListings);
  for (auto& s : checks) {
    if (!s.Listing) continue;
    const auto& listed = hooks[*s.Listing];
    if (!listed) {
      s.State = HookState::kError;
      s.Detail = listed.error().message();
      continue;
    }
    classify(s, *listed, base, opts.Action);
  }

  std::ostream& out = cmd.Out();
  if (json) {
    // Records are printed once the orphans are known too.
  } else if (checks.empty()) {
    out << "No stacks found.\n";
  } else {
    if (!opts.NoHeader) out << "Webhooks of Komodo stacks (webhook base " << base << "):\n";
    cli::TabWriter w(cmd);
    if (!opts.NoHeader) {
      w.Write("STACK\tREPO\tACCOUNT\tKOMODO\tGIT HOOK\n");
      w.Write("-----\t----\t-------\t------\t--------\n");
    }
    int counts[std::size(kStateNames)] = {};
    for (const auto& s : checks) {
      ++counts[static_cast<int>(s.State)];
      std::string komodo = !s.WebhookEnabled ? "unknown" : *s.WebhookEnabled ? "enabled" : "disabled";
      w.Write(cell(s.Name) + "\t" + cell(s.Repo) + "\t" + cell(s.Account) + "\t" + komodo + "\t" + stateCell(s) + "\n");
    }
    if (auto f = w.Flush(); !f) return f;
    out << "\n" << checks.size() << " stack(s):";
    for (std::size_t i = 0; i < std::size(kStateNames); ++i) {
      out << (i ? ", " : " ") << counts[i] << " " << kStateNames[i];
    }
    out << "\n";
  }

  // Whatever could not be read is named on its own line; the run then ends with status 1 after the rest.
  bool incomplete = std::any_of(checks.begin(), checks.end(),
                                [](const stackCheck& s) { return s.State == HookState::kError; });
  std::vector<orphanHook> orphans;     // confirmed gone: the only ones a mend deletes
  std::vector<orphanHook> left_alone;  // hidden or unknown
  if (opts.Orphans) {
    auto exists = [&](const std::string& x) {
      for (const auto& s : checks) {
        if (x == s.ID || x == s.Name) return true;
      }
      return false;
    };
    auto warn = [&](const std::string& account, const std::string& message) {
      app.progress.Clear();
      cmd.Err() << "⚠️  Warning searching account '" << account << "': " << cell(message) << "\n";
      incomplete = true;
    };
    std::vector<orphanHook> candidates;
    std::set<std::string> seen;
    for (const auto& client : selected) {
      auto repos = client.ListRepositoriesWithHooks();
      if (!repos) {
        warn(client.AccountName, repos.error().message());
        continue;
      }
      for (const auto& r : *repos) {
        if (r.HooksError) {
          warn(client.AccountName,
               "the webhooks of " + r.FullName + " could not be listed: " + r.HooksError->message());
          continue;
        }
        auto parsed = parseRepoArg(r.FullName);
        if (!parsed) continue;
        for (const auto& h : r.Hooks) {
          std::string url = h.TargetURL();
          auto t = komodo::ParseListenerURL(base, url);
          // Hooks of builds, repos, syncs, procedures and actions are not a stack's to judge.
          if (!t || !komodo::NamesStack(*t) || exists(t->target)) continue;
          // Two accounts that see one repository find its hooks twice; each is deleted once.
          if (!seen.insert(Lower(client.BaseURL + "\n" + r.FullName) + "\n" + std::to_string(h.ID)).second) continue;
          orphanHook& c = candidates.emplace_back();
          c.Account = client.AccountName;
          c.Owner = parsed->first;
          c.Repo = parsed->second;
          c.RepoRef = r.FullName;
          c.HookID = h.ID;
          c.URL = url;
          c.Target = t->target;
          c.Client = &client;
        }
      }
    }
    // Komodo is asked once for each stack the candidates name, however many hooks name it.
    std::vector<std::string> targets;
    std::map<std::string, std::size_t> target_index;
    for (const auto& c : candidates) {
      if (target_index.emplace(c.Target, targets.size()).second) targets.push_back(c.Target);
    }
    auto lookups = kmd->LookUpStacks(targets);
    for (auto& c : candidates) {
      const komodo::StackLookup& l = lookups[target_index.at(c.Target)];
      switch (l.Presence) {
        case komodo::StackPresence::kExists:  // made after the listing was taken: its hook is not an orphan
          continue;
        case komodo::StackPresence::kGone:
          orphans.push_back(std::move(c));
          continue;
        case komodo::StackPresence::kHidden:
          c.State = OrphanState::kHidden;
          break;
        case komodo::StackPresence::kUnknown:
          c.State = OrphanState::kUnknown;
          c.Reason = l.Reason;
          incomplete = true;
          break;
      }
      left_alone.push_back(std::move(c));
    }
    if (!json) {
      out << "\n";
      if (orphans.empty()) {
        out << "No orphaned stack webhooks found.\n";
      } else {
        if (!opts.NoHeader) out << "Orphaned stack webhooks (" << orphans.size() << "):\n";
        cli::TabWriter w(cmd);
        if (!opts.NoHeader) {
          w.Write("ACCOUNT\tREPOSITORY\tID\tURL\n");
          w.Write("-------\t----------\t--\t---\n");
        }
        for (const auto& o : orphans) {
          w.Write(cell(o.Account) + "\t" + cell(o.RepoRef) + "\t" + std::to_string(o.HookID) + "\t" + cell(o.URL) +
                  "\n");
        }
        if (auto f = w.Flush(); !f) return f;
      }
      if (!left_alone.empty()) {
        out << "\n";
        if (!opts.NoHeader) {
          out << "Stack webhooks whose stack Komodo did not confirm gone (" << left_alone.size()
              << "), never deleted:\n";
        }
        cli::TabWriter w(cmd);
        if (!opts.NoHeader) {
          w.Write("ACCOUNT\tREPOSITORY\tID\tURL\tSTACK\n");
          w.Write("-------\t----------\t--\t---\t-----\n");
        }
        for (const auto& o : left_alone) {
          w.Write(cell(o.Account) + "\t" + cell(o.RepoRef) + "\t" + std::to_string(o.HookID) + "\t" + cell(o.URL) +
                  "\t" + orphanStateCell(o) + "\n");
        }
        if (auto f = w.Flush(); !f) return f;
      }
    }
  }
  if (json) {
    auto records = nlohmann::ordered_json::array();
    for (const auto& s : checks) {
      nlohmann::ordered_json enabled = nullptr;
      if (s.WebhookEnabled) enabled = *s.WebhookEnabled;
      records.push_back({{"kind", "stack"},
                         {"stack", s.Name},
                         {"stack_id", s.ID},
                         {"repo", s.Repo == "-" ? "" : s.Repo},
                         {"account", s.Account == "-" ? "" : s.Account},
                         {"webhook_enabled", enabled},
                         {"state", kStateNames[static_cast<int>(s.State)]},
                         {"action", s.State == HookState::kOK ? s.Detail : ""},
                         {"error", s.State == HookState::kError ? s.Detail : ""}});
    }
    for (const auto* list : {&orphans, &left_alone}) {
      for (const auto& o : *list) {
        const char* kind = o.State == OrphanState::kGone     ? "orphan"
                           : o.State == OrphanState::kHidden ? "hidden"
                                                             : "unknown";
        records.push_back({{"kind", kind},
                           {"account", o.Account},
                           {"repository", o.RepoRef},
                           {"id", o.HookID},
                           {"url", o.URL},
                           {"stack", o.Target},
                           {"error", o.Reason}});
      }
    }
    if (auto w = writeJSON(out, records); !w) return w;
    return incomplete ? incompleteRun() : Status{};
  }
  if (!opts.Fix) return incomplete ? incompleteRun() : Status{};

  // What the mend would do. A stack without its own webhook secret gets the one given here: Komodo then checks
  // the push against its core secret, which this program cannot read.
  std::optional<std::string> fallback_value;
  auto fallback = [&]() -> const std::string& {
    if (!fallback_value) {
      fallback_value = given_secret;
      // Looked up only when a stack needs it; a keyring that cannot be reached holds nothing.
      if (fallback_value->empty()) fallback_value = app.Secrets().GetSecret(kSecretKey).value_or("");
    }
    return *fallback_value;
  };
  const std::string action = opts.Action.empty() ? std::string(komodo::kActionDeploy) : opts.Action;
  std::vector<git::HookCreation> creations;
  std::vector<const stackCheck*> created_for;
  std::vector<std::string> skipped;
  for (const auto& s : checks) {
    if (s.State != HookState::kMissing) continue;
    if (!s.WebhookEnabled) {
      skipped.push_back("stack '" + s.Name + "': its settings could not be read from Komodo");
      continue;
    }
    const std::string& secret = s.OwnSecret.empty() ? fallback() : s.OwnSecret;
    if (secret.empty()) {
      skipped.push_back("stack '" + s.Name + "': no webhook secret (the stack has none; give --secret or set " +
                        kSecretVariable + ")");
      continue;
    }
    creations.push_back({s.Client, s.Owner, s.RepoName, {komodo::StackWebhookURL(base, s.ID, action), secret}});
    created_for.push_back(&s);
  }
  out << "\n";
  for (const auto& why : skipped) out << "⚠️  Not creating the webhook of " << cell(why) << "\n";
  // A missing hook left missing is part of the mend not done.
  if (!skipped.empty()) incomplete = true;
  std::size_t total = creations.size() + orphans.size();
  if (total == 0) {
    out << "Nothing to change.\n";
    return incomplete ? incompleteRun() : Status{};
  }
  out << "The following changes will be made:\n";
  for (std::size_t i = 0; i < creations.size(); ++i) {
    const stackCheck& s = *created_for[i];
    out << " - create a webhook in " << cell(s.Owner + "/" + s.RepoName) << " (" << s.Account << ") for stack "
        << cell(s.Name) << ": " << creations[i].options.URL << "\n";
  }
  for (const auto& o : orphans) {
    out << " - delete webhook #" << o.HookID << " in " << cell(o.RepoRef) << " (" << o.Account << "): " << cell(o.URL)
        << "\n";
  }
  auto go = confirmUnlessYes(app, opts.Yes, "Apply " + std::to_string(total) + " change(s)?");
  if (!go) return std::unexpected(std::move(go.error()));
  if (!*go) return incomplete ? incompleteRun() : Status{};
  out << "\nApplying changes...\n";
  ChangeTally tally(total);
  // Results arrive on this thread one at a time, in the order the requests finish: each line is written whole.
  git::CreateHooks(creations, kMaxChanges, [&](std::size_t i, Result<git::Hook> r) {
    const stackCheck& s = *created_for[i];
    if (!tally.Take(r)) return;
    app.progress.Clear();
    std::string where = "[" + s.Account + "] " + cell(s.Owner + "/" + s.RepoName);
    if (!r) {
      out << "❌ Error creating " << where << " (stack " << cell(s.Name) << "): " << cell(r.error().message()) << "\n";
    } else {
      out << "✅ Created: " << where << " -> Webhook #" << r->ID << " (" << creations[i].options.URL << ")\n";
    }
    out.flush();
  });
  std::vector<git::HookDeletion> deletions;
  deletions.reserve(orphans.size());
  for (const auto& o : orphans) deletions.push_back({o.Client, o.Owner, o.Repo, o.HookID});
  git::DeleteHooks(deletions, kMaxChanges, [&](std::size_t i, Status s) {
    const orphanHook& o = orphans[i];
    if (!tally.Take(s)) return;
    app.progress.Clear();
    if (!s) {
      out << "❌ Error deleting [" << o.Account << "] " << cell(o.RepoRef) << " (Webhook #" << o.HookID
          << "): " << cell(s.error().message()) << "\n";
    } else {
      out << "✅ Deleted: [" << o.Account << "] " << cell(o.RepoRef) << " -> Webhook #" << o.HookID << " ("
          << cell(o.URL) << ")\n";
    }
    out.flush();
  });
  out << "\nDone: " << tally.Done() << " of " << total << " change(s) successfully applied.\n";
  return tally.Finish(out, incomplete);
}

}  // namespace

void addKmdWebhooksCommand(App& app, cli::Command& kmd) {
  cli::Command& c = kmd.AddCommand();
  c.use = "webhooks [flags]";
  c.short_help = "Check the Git webhooks of Komodo stacks, and mend them";
  c.long_help =
      "Compares every Komodo stack with the webhooks that really exist on its repository.\n"
      "\n"
      "A stack's repository is read through the configured Git account whose URL names the stack's Git provider\n"
      "host (the default account first when several do). Its push webhook must point at\n"
      "<webhook base>/listener/github/stack/<id or name>/<refresh|deploy>, where Komodo reports the webhook base.\n"
      "The GIT HOOK column says:\n"
      "  ok (<action>)   an active hook targets the stack by id or name\n"
      "  missing         no hook targets the stack\n"
      "  inactive        only inactive hooks target it\n"
      "  wrong action    only hooks with another action than --action target it\n"
      "  no account      no configured Git account serves the stack's host\n"
      "  no repo         the stack has no repository\n"
      "  error: ...      the repository's hooks could not be listed\n"
      "\n"
      "--orphans also lists the hooks, in every repository of the selected accounts, that point at the listener of\n"
      "a stack which no longer exists; hooks of builds, repos, syncs, procedures and actions are left alone.\n"
      "Komodo lists only the stacks the API key's user may read, so each stack such a hook names is first looked up\n"
      "(GetStack, 10 at a time): only Komodo's \"Did not find any Stack\" answer makes an orphan. Hooks whose\n"
      "stack Komodo did not confirm gone are listed apart; their STACK column says:\n"
      "  hidden          Komodo refused the key: the stack exists, but the key's user may not read it\n"
      "  unknown: ...    the lookup failed, so the stack may exist\n"
      "Hidden and unknown hooks are never deleted.\n"
      "\n"
      "--fix asks once, then creates every missing hook (push events, JSON, the stack's URL by id with the action\n"
      "deploy, or --action) and, with --orphans, deletes the orphans. A hook is signed with the stack's own webhook\n"
      "secret; for stacks without one, with --secret, else OSTREL_KOMODO_WEBHOOK_SECRET (which keeps it out of the\n"
      "process list), else the keyring item komodo:webhook_secret. Without a secret a missing hook is reported and\n"
      "not created. Inactive hooks and hooks with another action are reported, never changed.\n"
      "\n"
      "The exit status is 1 when any account or repository could not be read; the output holds the rest. That is\n"
      "an error: row, a warning line, an unknown hook or a failed change, also with -o json and after a \"no\" to\n"
      "the question; with --fix -y the changes that were found still run. Hidden hooks alone leave the status 0.\n"
      "\n"
      "Examples:\n"
      "  ostrel kmd webhooks\n"
      "  ostrel kmd webhooks --orphans --all-accounts\n"
      "  OSTREL_KOMODO_WEBHOOK_SECRET=... ostrel kmd webhooks --fix --orphans -y";
  OptionsOf<WebhooksOptions> o(c);
  o.Bool("orphans", 0, "Also list stack webhooks whose stack no longer exists", &WebhooksOptions::Orphans);
  o.Bool("fix", 0, "Create the missing webhooks (and delete the orphans with --orphans)", &WebhooksOptions::Fix);
  o.Bool("yes", 'y', "Skip interactive confirmation prompt", &WebhooksOptions::Yes);
  o.String("action", 0, "Action a stack's webhook must have, and that created ones get: refresh or deploy",
           &WebhooksOptions::Action);
  o.String("secret", 0,
           "Webhook secret for stacks without their own, - to read it from standard input (else "
           "$OSTREL_KOMODO_WEBHOOK_SECRET)",
           &WebhooksOptions::Secret);
  o.String("account", 'A', "Git account searched for orphans (default: configured default account)",
           &WebhooksOptions::Account);
  o.Bool("all-accounts", 0, "Search for orphans across all configured Git accounts", &WebhooksOptions::AllAccounts);
  o.Inherited("no-header", &WebhooksOptions::NoHeader);
  addOutputFlag(c);
  o.Inherited("output", &WebhooksOptions::Output);
  o.Run(app, runKmdWebhooks);
}

}  // namespace ostrel::cmd
