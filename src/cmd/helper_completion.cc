#include "cmd/helper_completion.h"

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/strings.h"
#include "cmd/helper_clients.h"
#include "cmd/helper_config.h"
#include "pkg/decode/decode.h"

namespace ostrel::cmd {

// Only what a completion reads back: stacks and accounts are skipped whatever they hold.
constexpr auto DecodeFields(const completionCache*) {
  using C = completionCache;
  return decode::Fields<C>("completion cache", decode::Field("timestamp", &C::Timestamp),
                           decode::Field("repos", &C::Repos), decode::Field("owners", &C::Owners));
}

namespace {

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

std::optional<completionCache> loadCache(App& app) {
  auto path = getCachePath(app);
  if (!path) return std::nullopt;
  auto text = ReadFileIfExists(*path);
  if (!text || !text->has_value()) return std::nullopt;
  completionCache cache;
  if (!decode::Decode(**text, cache)) return std::nullopt;
  // Compared this way round, a timestamp centuries away cannot overflow the difference.
  if (cache.Timestamp < nowOf(app) - kCacheLifetime) return std::nullopt;
  return cache;
}

std::optional<std::string> encodeCache(const completionCache& cache) {
  nlohmann::ordered_json j;
  j["timestamp"] = FormatRFC3339(cache.Timestamp, LocalOffset(cache.Timestamp));
  j["repos"] = listOrNull(cache.Repos);
  j["owners"] = listOrNull(cache.Owners);
  j["stacks"] = nullptr;  // never filled
  j["accounts"] = listOrNull(cache.Accounts);
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a name that is no UTF-8
  }
}

void saveCache(App& app, completionCache cache) {
  auto path = getCachePath(app);
  if (!path) return;
  cache.Timestamp = nowOf(app);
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
  if (auto cache = loadCache(app); cache && !cache->Repos.empty()) return answer(cache->Repos, toComplete);

  auto clients = getSelectedGitClients(app, stringFlag(cmd, "account"), boolFlag(cmd, "all-accounts"));
  if (!clients) return none();
  completionCache fetched;
  std::set<std::string> seen;
  for (const auto& client : *clients) {
    auto repos = client.ListRepositories();
    if (!repos) continue;
    for (const auto& r : *repos) {
      fetched.Repos.push_back(r.FullName);
      std::string owner = r.Owner.UserName;
      if (owner.empty()) {
        if (size_t slash = r.FullName.find('/'); slash != std::string::npos) owner = r.FullName.substr(0, slash);
      }
      if (!owner.empty() && seen.insert(owner).second) fetched.Owners.push_back(owner);
    }
  }
  if (auto config = LoadAppConfig(app)) fetched.Accounts = accountNames(*config);
  cli::Completion result = answer(fetched.Repos, toComplete);
  saveCache(app, std::move(fetched));
  return result;
}

cli::Completion completeOwnerNames(App& app, cli::Command& cmd, const Args& args, std::string_view toComplete) {
  if (auto cache = loadCache(app); cache && !cache->Owners.empty()) return answer(cache->Owners, toComplete);
  (void)completeRepoNames(app, cmd, args, toComplete);  // fetches and writes the cache when it may
  // Read back from the file, so a cache that cannot be written offers nothing rather than a stale guess.
  if (auto cache = loadCache(app)) return answer(cache->Owners, toComplete);
  return none();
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
