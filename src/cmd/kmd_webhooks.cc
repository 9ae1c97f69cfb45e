// `kmd webhooks`: Komodo's stacks, builds, repos and syncs against the webhooks their repositories really have,
// and the mend. The run is a pipeline of records: resources, the hooks their repositories have, one verdict per
// resource, the orphans, and one change per fix.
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
#include "pkg/komodo/client.h"
#include "pkg/komodo/webhook.h"

namespace ostrel::cmd {

namespace {

using komodo::HookState;
using komodo::ResourceKind;

/// Hook listings in flight at once.
constexpr std::size_t kMaxListings = 10;
/// Creations and deletions in flight at once.
constexpr std::size_t kMaxChanges = 8;
/// The secret store's key of the webhook secret for resources without their own, after --secret; its environment
/// override is OSTREL_KOMODO_WEBHOOK_SECRET.
constexpr const char* kSecretKey = "komodo:webhook_secret";
constexpr const char* kSecretVariable = "OSTREL_KOMODO_WEBHOOK_SECRET";

struct WebhooksOptions {
  bool Orphans = false;
  bool Fix = false;
  bool Yes = false;
  std::vector<std::string> Actions;
  std::vector<std::string> Kinds;
  std::string Secret;
  std::string Account;
  bool AllAccounts = false;
  bool NoHeader = false;
  std::string Output = "table";
};

// What the flags ask for.
struct Choices {
  std::vector<ResourceKind> Checked;        // of the four kinds with a repository, in their order
  std::vector<ResourceKind> OrphanKinds;    // the kinds whose hooks the orphan search judges
  std::map<ResourceKind, std::string> Actions;  // the one action that counts, by kind
};

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    std::size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string kindList(const std::vector<std::string_view>& words, const char* last) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    out += i == 0 ? "" : i + 1 == words.size() ? std::string(" ") + last + " " : ", ";
    out += words[i];
  }
  return out;
}

Result<Choices> parseChoices(const WebhooksOptions& opts) {
  Choices c;
  std::set<ResourceKind> kinds;
  for (const auto& value : opts.Kinds) {
    for (std::string_view word : split(value, ',')) {
      word = Trim(word);
      auto k = komodo::KindNamed(word);
      if (!k) {
        return Fail("invalid kind '" + std::string(word) + "': use stack, build, repo, sync, procedure or action");
      }
      kinds.insert(*k);
    }
  }
  for (ResourceKind k : komodo::kAllKinds) {
    if (!kinds.empty() && !kinds.contains(k)) continue;
    if (komodo::HasRepository(k)) c.Checked.push_back(k);
    c.OrphanKinds.push_back(k);
  }
  for (const auto& value : opts.Actions) {
    auto eq = value.find('=');
    // A bare action is a stack's, as it always was.
    ResourceKind kind = ResourceKind::kStack;
    std::string action = value;
    if (eq != std::string::npos) {
      auto k = komodo::KindNamed(value.substr(0, eq));
      if (!k || komodo::KindActions(*k).empty()) {
        if (k == ResourceKind::kBuild) return Fail("invalid action '" + value + "': a build's hook has no action");
        return Fail("invalid action '" + value + "': the kinds with actions are stack, repo and sync");
      }
      kind = *k;
      action = value.substr(eq + 1);
    }
    auto actions = komodo::KindActions(kind);
    if (std::find(actions.begin(), actions.end(), action) == actions.end()) {
      if (eq == std::string::npos) return Fail("invalid action '" + value + "': use 'refresh' or 'deploy'");
      std::vector<std::string_view> words(actions.begin(), actions.end());
      return Fail("invalid action '" + value + "': a " + std::string(komodo::KindName(kind)) + "'s action is " +
                  kindList(words, "or"));
    }
    if (!c.Actions.emplace(kind, action).second) {
      return Fail("--action names the " + std::string(komodo::KindName(kind)) + "'s action twice");
    }
  }
  return c;
}

// The resource as its webhook needs it: the full record wins where it says something, except for a source that
// comes from a linked repo, which the listing names.
komodo::Resource toResource(ResourceKind kind, const komodo::ResourceWithRecord& r) {
  komodo::Resource res;
  res.Kind = kind;
  res.ID = r.Item.ID;
  res.Name = r.Item.Name;
  res.GitProvider = std::string(Trim(r.Item.Info.GitProvider));
  res.Repo = std::string(Trim(r.Item.Info.Repo));
  res.Branch = r.Item.Info.Branch;
  if (r.Record) {
    const komodo::ResourceConfig& c = r.Record->Config;
    res.WebhookEnabled = c.WebhookEnabled;
    res.Secret = c.WebhookSecret;
    if (c.LinkedRepo.empty()) {
      if (!Trim(c.GitProvider).empty()) res.GitProvider = std::string(Trim(c.GitProvider));
      if (!Trim(c.Repo).empty()) res.Repo = std::string(Trim(c.Repo));
      if (!c.Branch.empty()) res.Branch = c.Branch;
    }
  }
  return res;
}

// Every resource Komodo has of the kinds asked for, and the ids and names of every kind the orphan search judges.
struct Listed {
  std::vector<komodo::Resource> Checked;
  std::map<ResourceKind, std::set<std::string>> Known;
};

Result<Listed> readResources(const komodo::Client& kmd, const Choices& c, bool orphans) {
  std::vector<ResourceKind> kinds = c.Checked;
  if (orphans) {
    for (ResourceKind k : c.OrphanKinds) {
      if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(k);
    }
  }
  std::vector<std::string> words, with_records;
  for (ResourceKind k : kinds) words.emplace_back(komodo::KindName(k));
  for (ResourceKind k : c.Checked) with_records.emplace_back(komodo::KindName(k));
  auto lists = kmd.ListResources(words, with_records);
  Listed out;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (!lists[i]) {
      return Wrap("failed to retrieve " + words[i] + "s from Komodo: ", std::move(lists[i].error()));
    }
    bool checked = std::find(c.Checked.begin(), c.Checked.end(), kinds[i]) != c.Checked.end();
    auto& known = out.Known[kinds[i]];
    for (const auto& r : *lists[i]) {
      known.insert(r.Item.ID);
      known.insert(r.Item.Name);
      if (checked) out.Checked.push_back(toResource(kinds[i], r));
    }
  }
  // The table goes kind by kind, each in Komodo's order.
  std::stable_sort(out.Checked.begin(), out.Checked.end(),
                   [](const komodo::Resource& a, const komodo::Resource& b) { return a.Kind < b.Kind; });
  return out;
}

// One resource's row of the check, and what a mend needs of it.
struct Row {
  komodo::Resource R;
  std::string Host;        // the Git host as the resource names it; empty when it has no repository
  std::string Repository;  // "owner/name" as the resource names it
  std::string Account;     // empty when no account serves the host
  std::string Owner, RepoName;
  const git::Client* Client = nullptr;
  std::optional<std::size_t> Listing;  // index of the repository's one hook listing
  komodo::Verdict V;
  std::string Error;  // kError: why
};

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

// Each resource's repository and account; each repository is listed once, whatever number of resources share it.
struct Placed {
  std::vector<Row> Rows;
  std::vector<git::HookListing> Listings;
  std::map<std::string, Result<git::Client>> Clients;  // by account name; nodes stay put
};

void placeResources(App& app, const AppConfig& config, std::vector<komodo::Resource> resources, Placed& p) {
  std::map<std::string, std::size_t> listing_of;  // "account\nowner/name" in lower case
  p.Rows.reserve(resources.size());
  for (auto& res : resources) {
    Row& row = p.Rows.emplace_back();
    row.R = std::move(res);
    if (row.R.Repo.empty()) {
      row.V.State = HookState::kNoRepo;
      continue;
    }
    row.Host = row.R.GitProvider.empty() ? std::string(komodo::kDefaultGitProvider) : row.R.GitProvider;
    row.Repository = row.R.Repo;
    auto account = accountFor(config, row.Host);
    if (!account) {
      row.V.State = HookState::kNoAccount;
      continue;
    }
    row.Account = *account;
    auto it = p.Clients.find(*account);
    if (it == p.Clients.end()) it = p.Clients.emplace(*account, getGitClientForAccount(app, *account)).first;
    if (!it->second) {
      row.V.State = HookState::kError;
      row.Error = it->second.error().message();
      continue;
    }
    // A GitLab repository may sit in nested groups, and GitLab signs its pushes for its own listener.
    auto parsed = parseRepoArgFor(*it->second, row.R.Repo);
    if (!parsed) {
      row.V.State = HookState::kError;
      row.Error = parsed.error().message();
      continue;
    }
    row.Owner = parsed->first;
    row.RepoName = parsed->second;
    row.Client = &*it->second;
    if (row.Client->IsGitLab()) row.R.Integration = komodo::kGitLabIntegration;
    std::string key = Lower(*account + "\n" + row.Owner + "/" + row.RepoName);
    auto [at, added] = listing_of.emplace(key, p.Listings.size());
    if (added) p.Listings.push_back({row.Client, row.Owner, row.RepoName});
    row.Listing = at->second;
  }
}

std::vector<komodo::ObservedHook> observed(const std::vector<git::Hook>& hooks) {
  std::vector<komodo::ObservedHook> out;
  out.reserve(hooks.size());
  for (const auto& h : hooks) out.push_back({h.ID, h.TargetURL(), h.Active, h.BranchFilter, h.BranchFilterStrategy});
  return out;
}

// The verdict of every row whose repository was listed.
void judge(std::vector<Row>& rows, const std::vector<Result<std::vector<git::Hook>>>& hooks, const std::string& base,
           const Choices& c) {
  std::vector<std::optional<std::vector<komodo::ObservedHook>>> seen(hooks.size());
  for (auto& row : rows) {
    if (!row.Listing) continue;
    const auto& listed = hooks[*row.Listing];
    if (!listed) {
      row.V.State = HookState::kError;
      row.Error = listed.error().message();
      continue;
    }
    auto& obs = seen[*row.Listing];
    if (!obs) obs = observed(*listed);
    auto wanted = c.Actions.find(row.R.Kind);
    row.V = komodo::Classify(row.R, *obs, base, wanted == c.Actions.end() ? "" : wanted->second);
  }
}

// A table cell of outside text: tabs and line breaks would break the table's rows.
std::string cell(std::string s) {
  for (char& c : s) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

std::string repoCell(const Row& r) { return r.Host.empty() ? "-" : r.Host + "/" + r.Repository; }

std::string stateCell(const Row& r) {
  switch (r.V.State) {
    case HookState::kOK:
      return r.V.Action.empty() ? "ok" : "ok (" + r.V.Action + ")";
    case HookState::kError:
      return cell("error: " + r.Error);
    default:
      return komodo::kHookStateNames[static_cast<int>(r.V.State)];
  }
}

// What Komodo said of the resource that a hook outside the listings names. Only a gone resource's hook is deleted:
// Komodo lists only the resources the key's user may read, so one missing from a listing may still be there.
enum class OrphanState { kGone, kHidden, kUnknown };
constexpr const char* kOrphanStateNames[] = {"orphan", "hidden", "unknown"};

// One hook that names a resource the listings do not have.
struct Orphan {
  ResourceKind Kind = ResourceKind::kStack;
  std::string Account;
  std::string Host;
  std::string Owner, Repo, RepoRef;
  std::int64_t HookID = 0;
  std::string URL;
  std::string Target;  // the id or name as the URL gives it
  const git::Client* Client = nullptr;
  OrphanState State = OrphanState::kGone;
  std::string Reason;  // why an unknown one could not be confirmed
};

std::string orphanStateCell(const Orphan& o) {
  return o.State == OrphanState::kHidden ? "hidden" : cell("unknown: " + o.Reason);
}

// The hooks under the base's listener, in every repository of the selected accounts, whose target no listing has.
// Each unreadable account or repository is a warning; `incomplete` is then set.
std::vector<Orphan> findOrphanCandidates(App& app, cli::Command& cmd, const std::vector<git::Client>& selected,
                                         const std::string& base, const Choices& c, const Listed& listed,
                                         bool& incomplete) {
  auto warn = [&](const std::string& account, const std::string& message) {
    app.progress.Clear();
    cmd.Err() << "⚠️  Warning searching account '" << account << "': " << cell(message) << "\n";
    incomplete = true;
  };
  std::vector<Orphan> candidates;
  std::set<std::string> seen;
  for (const auto& client : selected) {
    auto repos = client.ListRepositoriesWithHooks();
    if (!repos) {
      warn(client.AccountName, repos.error().message());
      continue;
    }
    for (const auto& r : *repos) {
      if (r.HooksError) {
        warn(client.AccountName, "the webhooks of " + r.FullName + " could not be listed: " + r.HooksError->message());
        continue;
      }
      auto parsed = parseRepoArgFor(client, r.FullName);
      if (!parsed) continue;
      for (const auto& h : r.Hooks) {
        std::string url = h.TargetURL();
        auto t = komodo::ListenerTargetOf(base, url);
        if (!t || std::find(c.OrphanKinds.begin(), c.OrphanKinds.end(), t->Kind) == c.OrphanKinds.end()) continue;
        auto known = listed.Known.find(t->Kind);
        if (known != listed.Known.end() && known->second.contains(t->Target)) continue;
        // Two accounts that see one repository find its hooks twice; each is deleted once.
        if (!seen.insert(Lower(client.BaseURL + "\n" + r.FullName) + "\n" + std::to_string(h.ID)).second) continue;
        Orphan& o = candidates.emplace_back();
        o.Kind = t->Kind;
        o.Account = client.AccountName;
        o.Host = komodo::GitHostOf(client.BaseURL);
        o.Owner = parsed->first;
        o.Repo = parsed->second;
        o.RepoRef = r.FullName;
        o.HookID = h.ID;
        o.URL = url;
        o.Target = t->Target;
        o.Client = &client;
      }
    }
  }
  return candidates;
}

// Komodo is asked once for each target the candidates name, however many hooks name it. Gone ones go to
// `orphans`, hidden and unknown ones to `left_alone`; a target that exists after all drops out.
void confirmOrphans(const komodo::Client& kmd, std::vector<Orphan> candidates, std::vector<Orphan>& orphans,
                    std::vector<Orphan>& left_alone, bool& incomplete) {
  std::vector<komodo::LookupTarget> targets;
  std::map<std::pair<ResourceKind, std::string>, std::size_t> index;
  for (const auto& o : candidates) {
    if (index.emplace(std::pair{o.Kind, o.Target}, targets.size()).second) {
      targets.push_back({std::string(komodo::KindName(o.Kind)), o.Target});
    }
  }
  auto lookups = kmd.LookUp(targets);
  for (auto& o : candidates) {
    const komodo::Lookup& l = lookups[index.at({o.Kind, o.Target})];
    switch (l.State) {
      case komodo::Presence::kExists:  // made after the listing was taken: its hook is not an orphan
        continue;
      case komodo::Presence::kGone:
        orphans.push_back(std::move(o));
        continue;
      case komodo::Presence::kHidden:
        o.State = OrphanState::kHidden;
        break;
      case komodo::Presence::kUnknown:
        o.State = OrphanState::kUnknown;
        o.Reason = l.Reason;
        incomplete = true;
        break;
    }
    left_alone.push_back(std::move(o));
  }
}

Status printTable(cli::Command& cmd, const std::vector<Row>& rows, const std::string& base, bool no_header) {
  std::ostream& out = cmd.Out();
  if (rows.empty()) {
    out << "No resources found.\n";
    return {};
  }
  if (!no_header) out << "Webhooks of Komodo resources (webhook base " << base << "):\n";
  cli::TabWriter w(cmd);
  if (!no_header) {
    w.Write("KIND\tNAME\tREPO\tACCOUNT\tKOMODO\tGIT HOOK\n");
    w.Write("----\t----\t----\t-------\t------\t--------\n");
  }
  int counts[std::size(komodo::kHookStateNames)] = {};
  for (const auto& r : rows) {
    ++counts[static_cast<int>(r.V.State)];
    std::string komodo = !r.R.WebhookEnabled ? "unknown" : *r.R.WebhookEnabled ? "enabled" : "disabled";
    w.Write(std::string(komodo::KindName(r.R.Kind)) + "\t" + cell(r.R.Name) + "\t" + cell(repoCell(r)) + "\t" +
            cell(r.Account.empty() ? "-" : r.Account) + "\t" + komodo + "\t" + stateCell(r) + "\n");
  }
  if (auto f = w.Flush(); !f) return f;
  out << "\n" << rows.size() << " resource(s):";
  for (std::size_t i = 0; i < std::size(komodo::kHookStateNames); ++i) {
    out << (i ? ", " : " ") << counts[i] << " " << komodo::kHookStateNames[i];
  }
  out << "\n";
  return {};
}

Status printOrphans(cli::Command& cmd, const std::vector<Orphan>& orphans, const std::vector<Orphan>& left_alone,
                    bool no_header) {
  std::ostream& out = cmd.Out();
  out << "\n";
  if (orphans.empty()) {
    out << "No orphaned Komodo webhooks found.\n";
  } else {
    if (!no_header) out << "Orphaned Komodo webhooks (" << orphans.size() << "):\n";
    cli::TabWriter w(cmd);
    if (!no_header) {
      w.Write("KIND\tACCOUNT\tREPOSITORY\tID\tURL\n");
      w.Write("----\t-------\t----------\t--\t---\n");
    }
    for (const auto& o : orphans) {
      w.Write(std::string(komodo::KindName(o.Kind)) + "\t" + cell(o.Account) + "\t" + cell(o.RepoRef) + "\t" +
              std::to_string(o.HookID) + "\t" + cell(o.URL) + "\n");
    }
    if (auto f = w.Flush(); !f) return f;
  }
  if (left_alone.empty()) return {};
  out << "\n";
  if (!no_header) {
    out << "Komodo webhooks whose target Komodo did not confirm gone (" << left_alone.size() << "), never deleted:\n";
  }
  cli::TabWriter w(cmd);
  if (!no_header) {
    w.Write("KIND\tACCOUNT\tREPOSITORY\tID\tURL\tSTATE\n");
    w.Write("----\t-------\t----------\t--\t---\t-----\n");
  }
  for (const auto& o : left_alone) {
    w.Write(std::string(komodo::KindName(o.Kind)) + "\t" + cell(o.Account) + "\t" + cell(o.RepoRef) + "\t" +
            std::to_string(o.HookID) + "\t" + cell(o.URL) + "\t" + orphanStateCell(o) + "\n");
  }
  return w.Flush();
}

nlohmann::ordered_json records(const std::vector<Row>& rows, const std::vector<Orphan>& orphans,
                               const std::vector<Orphan>& left_alone) {
  auto out = nlohmann::ordered_json::array();
  auto orNull = [](const std::string& s) -> nlohmann::ordered_json {
    if (s.empty()) return nullptr;
    return s;
  };
  for (const auto& r : rows) {
    nlohmann::ordered_json enabled = nullptr, id = nullptr, url = nullptr;
    if (r.R.WebhookEnabled) enabled = *r.R.WebhookEnabled;
    if (r.V.Hook) {
      id = r.V.Hook->ID;
      url = r.V.Hook->URL;
    }
    out.push_back({{"kind", komodo::KindName(r.R.Kind)},
                   {"name", r.R.Name},
                   {"resource_id", r.R.ID},
                   {"host", orNull(r.Host)},
                   {"repository", orNull(r.Repository)},
                   {"account", orNull(r.Account)},
                   {"webhook_enabled", enabled},
                   {"hook_state", komodo::kHookStateNames[static_cast<int>(r.V.State)]},
                   {"action", r.V.State == HookState::kOK ? orNull(r.V.Action) : nullptr},
                   {"id", id},
                   {"url", url},
                   {"error", orNull(r.Error)}});
  }
  for (const auto* list : {&orphans, &left_alone}) {
    for (const auto& o : *list) {
      out.push_back({{"kind", komodo::KindName(o.Kind)},
                     {"target", o.Target},
                     {"host", o.Host},
                     {"repository", o.RepoRef},
                     {"account", o.Account},
                     {"hook_state", kOrphanStateNames[static_cast<int>(o.State)]},
                     {"id", o.HookID},
                     {"url", o.URL},
                     {"error", orNull(o.Reason)}});
    }
  }
  return out;
}

// One change of the mend: a hook to create for a row, or a hook to delete (an orphan, or an old-base hook that the
// row's new hook replaces, deleted only once that one was made).
struct Change {
  const Row* For = nullptr;           // creations and replaced hooks
  std::optional<std::size_t> Orphan;  // deletions of orphans: index into the orphans
  std::optional<std::size_t> After;   // a replaced hook: index of the creation it waits for
  const git::Client* Client = nullptr;
  std::string Owner, Repo;
  std::int64_t HookID = 0;  // deletions
  std::string URL;          // the created hook's address, or the deleted one's
};

// The changes of the mend, creations first; `skipped` gets a line for each hook that will not be created.
std::vector<Change> planChanges(const std::vector<Row>& rows, const std::vector<Orphan>& orphans,
                                const std::string& base, const Choices& c,
                                const std::function<const std::string&()>& fallback,
                                std::vector<std::string>& skipped, std::vector<std::string>& secrets) {
  std::vector<Change> creations, deletions;
  for (const auto& r : rows) {
    if (r.V.State != HookState::kMissing && r.V.State != HookState::kOldBase) continue;
    std::string what = std::string(komodo::KindName(r.R.Kind)) + " '" + r.R.Name + "'";
    if (!r.R.WebhookEnabled) {
      skipped.push_back(what + ": its settings could not be read from Komodo");
      continue;
    }
    const std::string& secret = r.R.Secret.empty() ? fallback() : r.R.Secret;
    if (secret.empty()) {
      skipped.push_back(what + ": no webhook secret (the " + std::string(komodo::KindName(r.R.Kind)) +
                        " has none; give --secret or set " + kSecretVariable + ")");
      continue;
    }
    auto wanted = c.Actions.find(r.R.Kind);
    std::string action = wanted != c.Actions.end() ? wanted->second : std::string(komodo::DefaultAction(r.R.Kind));
    std::size_t at = creations.size();
    creations.push_back({&r, std::nullopt, std::nullopt, r.Client, r.Owner, r.RepoName, 0,
                         komodo::WebhookURL(base, r.R.Kind, r.R.ID, action, r.R.Integration)});
    secrets.push_back(secret);
    for (const auto& old : r.V.OldBase) {
      deletions.push_back({&r, std::nullopt, at, r.Client, r.Owner, r.RepoName, old.ID, old.URL});
    }
  }
  for (std::size_t i = 0; i < orphans.size(); ++i) {
    const Orphan& o = orphans[i];
    deletions.push_back({nullptr, i, std::nullopt, o.Client, o.Owner, o.Repo, o.HookID, o.URL});
  }
  creations.insert(creations.end(), deletions.begin(), deletions.end());
  return creations;
}

Status applyChanges(App& app, cli::Command& cmd, const std::vector<Change>& changes,
                    const std::vector<std::string>& secrets, const std::vector<Orphan>& orphans, bool incomplete) {
  std::ostream& out = cmd.Out();
  out << "\nApplying changes...\n";
  ChangeTally tally(changes.size());
  std::vector<git::HookCreation> creations;
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    const Change& ch = changes[i];
    creations.push_back({ch.Client, ch.Owner, ch.Repo, {ch.URL, secrets[i]}});
  }
  std::vector<std::optional<Status>> created(creations.size());
  // Results arrive on this thread one at a time, in the order the requests finish: each line is written whole.
  git::CreateHooks(creations, kMaxChanges, [&](std::size_t i, Result<git::Hook> r) {
    const Row& row = *changes[i].For;
    created[i] = r ? Status{} : Status(std::unexpected(r.error()));
    if (!tally.Take(r)) return;
    app.progress.Clear();
    std::string where = "[" + row.Account + "] " + cell(row.Owner + "/" + row.RepoName);
    if (!r) {
      out << "❌ Error creating " << where << " (" << komodo::KindName(row.R.Kind) << " " << cell(row.R.Name)
          << "): " << cell(r.error().message()) << "\n";
    } else {
      out << "✅ Created: " << where << " -> Webhook #" << r->ID << " (" << changes[i].URL << ")\n";
    }
    out.flush();
  });
  // A replaced hook goes only once its replacement is there.
  std::vector<const Change*> deleting;
  std::vector<git::HookDeletion> deletions;
  for (std::size_t i = secrets.size(); i < changes.size(); ++i) {
    const Change& ch = changes[i];
    if (ch.After) {
      const std::optional<Status>& made = created[*ch.After];
      if (!made || !*made) {
        Status why = Fail(Error("its replacement was not created", made && !made->has_value() &&
                                                                             made->error().Is(ErrorCode::kNotStarted)
                                                                         ? ErrorCode::kNotStarted
                                                                         : ErrorCode::kNone));
        if (!tally.Take(why)) continue;
        app.progress.Clear();
        out << "❌ Not deleting [" << ch.For->Account << "] " << cell(ch.Owner + "/" + ch.Repo) << " (Webhook #"
            << ch.HookID << "): " << why.error().message() << "\n";
        continue;
      }
    }
    deleting.push_back(&ch);
    deletions.push_back({ch.Client, ch.Owner, ch.Repo, ch.HookID});
  }
  git::DeleteHooks(deletions, kMaxChanges, [&](std::size_t i, Status s) {
    const Change& ch = *deleting[i];
    if (!tally.Take(s)) return;
    app.progress.Clear();
    std::string account = ch.Orphan ? orphans[*ch.Orphan].Account : ch.For->Account;
    std::string repo = ch.Orphan ? orphans[*ch.Orphan].RepoRef : ch.Owner + "/" + ch.Repo;
    std::string where = "[" + account + "] " + cell(repo);
    if (!s) {
      out << "❌ Error deleting " << where << " (Webhook #" << ch.HookID << "): " << cell(s.error().message())
          << "\n";
    } else {
      out << "✅ Deleted: " << where << " -> Webhook #" << ch.HookID << " (" << cell(ch.URL) << ")\n";
    }
    out.flush();
  });
  out << "\nDone: " << tally.Done() << " of " << changes.size() << " change(s) successfully applied.\n";
  return tally.Finish(out, incomplete);
}

Status runKmdWebhooks(App& app, cli::Command& cmd, const WebhooksOptions& opts) {
  auto format = parseOutputFormat(opts.Output);
  if (!format) return std::unexpected(std::move(format.error()));
  // Records are for looking; a mend reports line by line.
  const bool json = *format == OutputFormat::kJSON;
  if (json && opts.Fix) return Fail("--output json is only for a check: leave out --fix");
  if (json) app.progress.Disable();
  auto choices = parseChoices(opts);
  if (!choices) return std::unexpected(std::move(choices.error()));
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
  auto listed = readResources(*kmd, *choices, opts.Orphans);
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto config = LoadAppConfig(app);
  if (!config) return std::unexpected(std::move(config.error()));
  // The accounts searched for orphans are chosen before anything is printed: a bad choice ends the run at once.
  std::vector<git::Client> selected;
  if (opts.Orphans) {
    auto clients = getSelectedGitClients(app, opts.Account, opts.AllAccounts);
    if (!clients) return std::unexpected(std::move(clients.error()));
    selected = std::move(*clients);
  }

  Placed placed;
  placeResources(app, *config, listed->Checked, placed);
  std::vector<Row>& rows = placed.Rows;
  judge(rows, git::ListHooksOfRepositories(placed.Listings, kMaxListings), base, *choices);

  std::ostream& out = cmd.Out();
  if (!json) {
    if (auto p = printTable(cmd, rows, base, opts.NoHeader); !p) return p;
  }
  // Whatever could not be read is named on its own line; the run then ends with status 1 after the rest.
  bool incomplete =
      std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.V.State == HookState::kError; });
  std::vector<Orphan> orphans;     // confirmed gone: the only ones a mend deletes
  std::vector<Orphan> left_alone;  // hidden or unknown
  if (opts.Orphans) {
    auto candidates = findOrphanCandidates(app, cmd, selected, base, *choices, *listed, incomplete);
    confirmOrphans(*kmd, std::move(candidates), orphans, left_alone, incomplete);
    if (!json) {
      if (auto p = printOrphans(cmd, orphans, left_alone, opts.NoHeader); !p) return p;
    }
  }
  if (json) {
    if (auto w = writeJSON(out, records(rows, orphans, left_alone)); !w) return w;
    return incomplete ? incompleteRun() : Status{};
  }
  if (!opts.Fix) return incomplete ? incompleteRun() : Status{};

  // A resource without its own webhook secret gets the one given here: Komodo then checks the push against its
  // core secret, which this program cannot read.
  std::optional<std::string> fallback_value;
  std::function<const std::string&()> fallback = [&]() -> const std::string& {
    if (!fallback_value) {
      fallback_value = given_secret;
      // Looked up only when a resource needs it; a keyring that cannot be reached holds nothing.
      if (fallback_value->empty()) fallback_value = app.Secrets().GetSecret(kSecretKey).value_or("");
    }
    return *fallback_value;
  };
  std::vector<std::string> skipped, secrets;
  std::vector<Change> changes = planChanges(rows, orphans, base, *choices, fallback, skipped, secrets);
  out << "\n";
  for (const auto& why : skipped) out << "⚠️  Not creating the webhook of " << cell(why) << "\n";
  // A missing hook left missing is part of the mend not done.
  if (!skipped.empty()) incomplete = true;
  if (changes.empty()) {
    out << "Nothing to change.\n";
    return incomplete ? incompleteRun() : Status{};
  }
  out << "The following changes will be made:\n";
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& ch = changes[i];
    if (i < secrets.size()) {
      const Row& r = *ch.For;
      out << " - create a webhook in " << cell(r.Owner + "/" + r.RepoName) << " (" << r.Account << ") for "
          << komodo::KindName(r.R.Kind) << " " << cell(r.R.Name) << ": " << ch.URL << "\n";
    } else {
      std::string account = ch.Orphan ? orphans[*ch.Orphan].Account : ch.For->Account;
      std::string repo = ch.Orphan ? orphans[*ch.Orphan].RepoRef : ch.Owner + "/" + ch.Repo;
      out << " - delete webhook #" << ch.HookID << " in " << cell(repo) << " (" << account << "): " << cell(ch.URL)
          << (ch.After ? " (on an old webhook base; once its replacement is made)" : "") << "\n";
    }
  }
  auto go = confirmUnlessYes(app, opts.Yes, "Apply " + std::to_string(changes.size()) + " change(s)?");
  if (!go) return std::unexpected(std::move(go.error()));
  if (!*go) return incomplete ? incompleteRun() : Status{};
  return applyChanges(app, cmd, changes, secrets, orphans, incomplete);
}

}  // namespace

void addKmdWebhooksCommand(App& app, cli::Command& kmd) {
  cli::Command& c = kmd.AddCommand();
  c.use = "webhooks [flags]";
  c.short_help = "Check the Git webhooks of Komodo resources, and mend them";
  c.long_help =
      "Compares every Komodo stack, build, repo and resource sync with the webhooks that really exist on its\n"
      "repository (--kind to check some kinds only).\n"
      "\n"
      "A resource's repository is read through the configured Git account whose URL names the resource's Git\n"
      "provider host (the default account first when several do); a repository several resources share is listed\n"
      "once. Its push webhook must point at <webhook base>/listener/github/<kind>/<id or name>[/<action>], where\n"
      "Komodo reports the webhook base (listener/gitlab/ for a repository on a GitLab account, whose pushes GitLab\n"
      "signs with the hook's token):\n"
      "  stack   .../stack/<id or name>/<refresh|deploy>\n"
      "  build   .../build/<id or name>\n"
      "  repo    .../repo/<id or name>/<clone|pull|build>\n"
      "  sync    .../sync/<id or name>/<refresh|sync>\n"
      "The GIT HOOK column says:\n"
      "  ok (<action>)     an active hook targets the resource by id or name\n"
      "  missing           no hook targets it\n"
      "  inactive          only inactive hooks target it\n"
      "  wrong action      only hooks with another action than --action asks for\n"
      "  branch filtered   only hooks whose branch filter (Gitea, Forgejo, GitLab) keeps the resource's branch out\n"
      "  filter unknown    only hooks whose branch filter (a GitLab regex, or one too large to evaluate) could not\n"
      "                    be checked against the branch\n"
      "  old base          only hooks on another webhook base (an old Komodo address)\n"
      "  disabled          no hook, and Komodo has the resource's webhooks off\n"
      "  no account        no configured Git account serves the resource's host\n"
      "  no repo           the resource has no repository\n"
      "  error: ...        the repository's hooks could not be listed\n"
      "\n"
      "--action KIND=ACTION (repeatable: --action stack=refresh --action repo=build) makes only that action count\n"
      "for the kind and gives it to the hooks --fix creates; a bare --action deploy is the stacks'. Without it,\n"
      "created hooks get stack deploy, repo pull and sync sync; a build's hook has no action.\n"
      "\n"
      "--orphans also lists the hooks, in every repository of the selected accounts, under the webhook base's\n"
      "listener (github or gitlab) whose stack, build, repo, sync, procedure or action no longer exists.\n"
      "Komodo lists only the resources the API key's user may read, so each target such a hook names is first\n"
      "looked up (its kind's Get, 10 at a time): only Komodo's \"Did not find any ...\" answer makes an orphan.\n"
      "Hooks whose target Komodo did not confirm gone are listed apart; their STATE column says:\n"
      "  hidden          Komodo refused the key: the target exists, but the key's user may not read it\n"
      "  unknown: ...    the lookup failed, so the target may exist\n"
      "Hidden and unknown hooks are never deleted.\n"
      "\n"
      "--fix asks once, then creates every missing hook (push events, JSON, the resource's URL by id with its\n"
      "action), replaces each old-base hook (creates the new one, then deletes the old one once that worked) and,\n"
      "with --orphans, deletes the orphans. A hook is signed with the resource's own webhook secret; for resources\n"
      "without one, with --secret, else OSTREL_KOMODO_WEBHOOK_SECRET (which keeps it out of the process list), else\n"
      "the keyring item komodo:webhook_secret. Without a secret a missing hook is reported and not created.\n"
      "Disabled resources get no hook; inactive, wrong-action, branch-filtered and filter-unknown hooks are reported,\n"
      "never changed.\n"
      "\n"
      "-o json prints one record per resource: kind, name, resource_id, host (the Git host), repository\n"
      "(owner/name), account, webhook_enabled (null when unknown), hook_state, action (of an ok hook), id and url (of the\n"
      "hook the state is about), error; and with --orphans one per hook left: kind, target (the id or name in the\n"
      "URL), host, repository, account, hook_state (orphan, hidden or unknown), id, url, error. Absent values are null.\n"
      "\n"
      "The exit status is 1 when any account or repository could not be read; the output holds the rest. That is\n"
      "an error: row, a warning line, an unknown hook or a failed change, also with -o json and after a \"no\" to\n"
      "the question; with --fix -y the changes that were found still run. Hidden hooks alone leave the status 0.\n"
      "\n"
      "Examples:\n"
      "  ostrel kmd webhooks\n"
      "  ostrel kmd webhooks --kind build,repo --action repo=build\n"
      "  ostrel kmd webhooks --orphans --all-accounts\n"
      "  OSTREL_KOMODO_WEBHOOK_SECRET=... ostrel kmd webhooks --fix --orphans -y";
  OptionsOf<WebhooksOptions> o(c);
  o.Bool("orphans", 0, "Also list Komodo webhooks whose target no longer exists", &WebhooksOptions::Orphans);
  o.Bool("fix", 0, "Create the missing webhooks, replace old-base ones (and delete the orphans with --orphans)",
         &WebhooksOptions::Fix);
  o.Bool("yes", 'y', "Skip interactive confirmation prompt", &WebhooksOptions::Yes);
  o.Strings("action", 0,
            "KIND=ACTION a kind's webhook must have, and that created ones get (repeatable; a bare ACTION is a "
            "stack's: refresh or deploy)",
            &WebhooksOptions::Actions);
  o.Strings("kind", 0, "Kinds to check: stack, build, repo, sync; procedure and action for --orphans (repeatable or "
            "comma-separated; default all)",
            &WebhooksOptions::Kinds);
  o.String("secret", 0,
           "Webhook secret for resources without their own, - to read it from standard input (else "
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
