#include "cmd/helper_completion.h"

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/strings.h"
#include "cmd/helper_clients.h"
#include "cmd/helper_config.h"
#include "pkg/decode/decode.h"

namespace ostrel::cmd {

constexpr auto DecodeFields(const cacheEntry*) {
  using E = cacheEntry;
  return decode::Fields<E>("cache entry", decode::Field("account", &E::Account), decode::Field("url", &E::URL),
                           decode::Field("timestamp", &E::Timestamp), decode::Field("failed", &E::Failed),
                           decode::Field("repos", &E::Repos), decode::Field("owners", &E::Owners));
}

// The older file held one list for whatever account was asked last, and no "entries": it reads as holding none.
constexpr auto DecodeFields(const completionCache*) {
  using C = completionCache;
  return decode::Fields<C>("completion cache", decode::Field("entries", &C::Entries));
}

namespace {

// Less than this left of the time limit is not worth a request.
constexpr std::chrono::milliseconds kLeastListingTime{100};

cli::Completion none() { return {{}, cli::kDirectiveNoFileComp}; }

cli::Completion answer(const std::vector<std::string>& items, std::string_view toComplete) {
  return {filterCompletions(items, toComplete), cli::kDirectiveNoFileComp};
}

Time nowOf(App& app) { return std::chrono::time_point_cast<std::chrono::nanoseconds>(app.now()); }

std::vector<std::string> accountNames(const AppConfig& config) {
  std::vector<std::string> names;
  for (const auto& [name, account] : config.GitAccounts) names.push_back(name);
  return names;
}

nlohmann::ordered_json listOrNull(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  return items;
}

/// The value of a flag of the command, as the line typed so far set it; empty when the command has no such flag.
std::string stringFlag(cli::Command& cmd, std::string_view name) { return cmd.GetString(name).value_or(""); }
bool boolFlag(cli::Command& cmd, std::string_view name) { return cmd.GetBool(name).value_or(false); }

/// The account's URL as its entry keeps it: without user information, which a settings file written by hand may
/// hold and which could be a password.
std::string entryURL(const SelectedGitAccount& account) {
  std::string_view url = account.Account.URL;
  std::size_t scheme = url.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(at + 1));
}

bool isFor(const cacheEntry& e, const SelectedGitAccount& account) {
  return e.Account == account.Name && e.URL == entryURL(account);
}

bool sameAccount(const cacheEntry& a, const cacheEntry& b) { return a.Account == b.Account && a.URL == b.URL; }

/// Lists one account within the time the transport has left; a failure is an entry too. `timedOut` says whether
/// it failed for want of time.
cacheEntry listAccount(App& app, const git::Client& client, const SelectedGitAccount& account, bool& timedOut) {
  cacheEntry e;
  e.Account = account.Name;
  e.URL = entryURL(account);
  e.Timestamp = nowOf(app);
  auto repos = client.ListRepositories();
  timedOut = !repos && repos.error().Is(ErrorCode::kTimeout);
  if (!repos) {
    e.Failed = true;
    return e;
  }
  std::set<std::string> seen;
  for (const auto& r : *repos) {
    e.Repos.push_back(r.FullName);
    std::string owner = r.Owner.UserName;
    if (owner.empty()) {
      if (size_t slash = r.FullName.find('/'); slash != std::string::npos) owner = r.FullName.substr(0, slash);
    }
    if (!owner.empty() && seen.insert(owner).second) e.Owners.push_back(owner);
  }
  return e;
}

/// The entries of the command's selected accounts, in the selection's order: each from a fresh entry of the file,
/// else, with `mayList`, listed now and cached. An account without a token offers nothing and is not cached.
/// Nothing when the selection fails (no account, an unknown name).
std::optional<std::vector<cacheEntry>> entriesOfSelection(App& app, cli::Command& cmd, bool mayList) {
  auto selected = getSelectedGitAccounts(app, stringFlag(cmd, "account"), boolFlag(cmd, "all-accounts"));
  if (!selected) return std::nullopt;
  completionCache cache = loadCache(app);
  std::vector<cacheEntry> entries, listed;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  for (const auto& account : *selected) {
    auto fresh = std::find_if(cache.Entries.begin(), cache.Entries.end(),
                              [&](const cacheEntry& e) { return isFor(e, account); });
    if (fresh != cache.Entries.end()) {
      entries.push_back(*fresh);
      continue;
    }
    if (!mayList) continue;
    if (!deadline) {
      // The user waits at the prompt: however long the server takes, this completion's requests end in time.
      deadline = std::chrono::steady_clock::now() + kCompletionTimeLimit;
      app.Transport().SetDeadline(deadline);
    }
    // An account the time ran out before is not asked, and not remembered as failed: the next key press asks it.
    if (*deadline - std::chrono::steady_clock::now() < kLeastListingTime) continue;
    auto client = getGitClientFor(app, account);
    if (!client) continue;
    bool wholeTime = listed.empty();  // a later listing gets only what the ones before it left
    bool timedOut = false;
    cacheEntry e = listAccount(app, *client, account, timedOut);
    // Cut short by the others, a listing was no fair try: the next key press asks that account again.
    if (timedOut && !wholeTime) continue;
    listed.push_back(e);
    entries.push_back(std::move(e));
  }
  if (deadline) app.Transport().SetDeadline(std::nullopt);
  if (!listed.empty()) saveCache(app, std::move(listed));
  return entries;
}

cli::Command* findCommand(cli::Command& root, std::string_view path) {
  cli::Command* cmd = &root;
  while (!path.empty()) {
    size_t space = path.find(' ');
    std::string_view word = path.substr(0, space);
    path = space == std::string_view::npos ? std::string_view() : path.substr(space + 1);
    const auto& children = cmd->Commands();
    auto it = std::find_if(children.begin(), children.end(), [&](const auto& c) { return c->Name() == word; });
    if (it == children.end()) return nullptr;
    cmd = it->get();
  }
  return cmd;
}

constexpr std::array kTargets{
    CompletionTarget{"git set-default", "", CompleterKind::kAccountNames},
    CompletionTarget{"git list", "account", CompleterKind::kAccountNames},
    CompletionTarget{"git list repos", "account", CompleterKind::kAccountNames},
    CompletionTarget{"git init-repo", "account", CompleterKind::kAccountNames},
    CompletionTarget{"git init-repo", "org", CompleterKind::kOwnerNames},
    CompletionTarget{"git init-repo", "owner", CompleterKind::kOwnerNames},
    CompletionTarget{"git pr-autodel enable", "", CompleterKind::kRepoNames},
    CompletionTarget{"git pr-autodel enable", "account", CompleterKind::kAccountNames},
    CompletionTarget{"git pr-autodel enable", "owner", CompleterKind::kOwnerNames},
    CompletionTarget{"git pr-autodel disable", "", CompleterKind::kRepoNames},
    CompletionTarget{"git pr-autodel disable", "account", CompleterKind::kAccountNames},
    CompletionTarget{"git pr-autodel disable", "owner", CompleterKind::kOwnerNames},
    CompletionTarget{"git webhook list", "", CompleterKind::kRepoNames},
    CompletionTarget{"git webhook list", "account", CompleterKind::kAccountNames},
    CompletionTarget{"git webhook delete", "", CompleterKind::kRepoNames},
    CompletionTarget{"git webhook delete", "account", CompleterKind::kAccountNames},
    CompletionTarget{"git webhook prune", "account", CompleterKind::kAccountNames},
    CompletionTarget{"status", "account", CompleterKind::kAccountNames},
};

cli::Completer completerFor(App& app, const CompletionTarget& target) {
  auto fn = target.kind == CompleterKind::kAccountNames ? completeGitAccountNames
            : target.kind == CompleterKind::kRepoNames  ? completeRepoNames
                                                        : completeOwnerNames;
  // A command that takes one account name offers names for that one word only.
  bool firstWordOnly = target.flag.empty() && target.kind == CompleterKind::kAccountNames;
  return [&app, fn, firstWordOnly](cli::Command& cmd, const Args& args, std::string_view toComplete) {
    if (firstWordOnly && !args.empty()) return none();
    return fn(app, cmd, args, toComplete);
  };
}

}  // namespace

std::vector<std::string> filterCompletions(const std::vector<std::string>& items, std::string_view prefix) {
  if (prefix.empty()) return items;
  std::string lower = Lower(prefix);
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (Lower(item).starts_with(lower)) out.push_back(item);
  }
  return out;
}

Result<std::string> getCachePath(const App& app) {
  auto home = app.Home();
  if (!home) return Fail("unable to determine user home directory");
  return *home + "/" + std::string(kCacheFileName);
}

completionCache loadCache(App& app) {
  auto path = getCachePath(app);
  if (!path) return {};
  auto text = ReadFileIfExists(*path);
  if (!text || !text->has_value()) return {};
  completionCache cache;
  if (!decode::Decode(**text, cache)) return {};
  // Compared this way round, a timestamp centuries away cannot overflow the difference.
  Time oldest = nowOf(app) - kCacheLifetime;
  std::erase_if(cache.Entries, [&](const cacheEntry& e) { return e.Timestamp < oldest; });
  return cache;
}

std::optional<std::string> encodeCache(const completionCache& cache) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& e : cache.Entries) {
    nlohmann::ordered_json j;
    j["account"] = e.Account;
    j["url"] = e.URL;
    j["timestamp"] = FormatRFC3339(e.Timestamp, LocalOffset(e.Timestamp));
    j["failed"] = e.Failed;
    j["repos"] = listOrNull(e.Repos);
    j["owners"] = listOrNull(e.Owners);
    entries.push_back(std::move(j));
  }
  nlohmann::ordered_json file;
  file["entries"] = std::move(entries);
  try {
    return file.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a name that is no UTF-8
  }
}

void saveCache(App& app, std::vector<cacheEntry> listed) {
  auto path = getCachePath(app);
  if (!path) return;
  // Read again just before writing, so entries another shell wrote meanwhile are kept.
  completionCache cache = loadCache(app);
  std::erase_if(cache.Entries, [&](const cacheEntry& old) {
    return std::any_of(listed.begin(), listed.end(), [&](const cacheEntry& e) { return sameAccount(e, old); });
  });
  std::move(listed.begin(), listed.end(), std::back_inserter(cache.Entries));
  auto text = encodeCache(cache);
  if (!text) return;
  (void)WriteFileAtomic(*path, *text);
}

cli::Completion completeGitAccountNames(App& app, cli::Command&, const Args&, std::string_view toComplete) {
  auto config = LoadAppConfig(app);
  if (!config) return none();
  return answer(accountNames(*config), toComplete);
}

cli::Completion completeRepoNames(App& app, cli::Command& cmd, const Args& args, std::string_view toComplete) {
  if (!args.empty()) return none();
  auto entries = entriesOfSelection(app, cmd, true);
  if (!entries) return none();
  std::vector<std::string> repos;
  for (const auto& e : *entries) repos.insert(repos.end(), e.Repos.begin(), e.Repos.end());
  return answer(repos, toComplete);
}

cli::Completion completeOwnerNames(App& app, cli::Command& cmd, const Args& args, std::string_view toComplete) {
  // Once a repository is typed, owners are a convenience not worth a wait.
  auto entries = entriesOfSelection(app, cmd, args.empty());
  if (!entries) return none();
  std::vector<std::string> owners;
  std::set<std::string> seen;
  for (const auto& e : *entries) {
    for (const auto& o : e.Owners) {
      if (seen.insert(o).second) owners.push_back(o);
    }
  }
  return answer(owners, toComplete);
}

std::span<const CompletionTarget> completionTargets() { return kTargets; }

std::vector<std::string> attachCompleters(App& app, cli::Command& root) {
  std::vector<std::string> missing;
  for (const auto& target : kTargets) {
    std::string where(target.path);
    if (!target.flag.empty()) where += " --" + std::string(target.flag);
    cli::Command* cmd = findCommand(root, target.path);
    if (cmd == nullptr) {
      missing.push_back(where);
      continue;
    }
    if (target.flag.empty()) {
      cmd->valid_args = completerFor(app, target);
      continue;
    }
    cli::Flag* flag = cmd->Flags().Lookup(target.flag);
    if (flag == nullptr) {
      missing.push_back(where);
      continue;
    }
    flag->completer = completerFor(app, target);
  }
  return missing;
}

}  // namespace ostrel::cmd
