// Shell completion of account, owner and repository names, served from a short-lived cache file in the home folder.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cli/command.h"
#include "cmd/app.h"
#include "cmd/helper_cmd.h"

namespace ostrel::cmd {

/// The cache file's name in the home folder.
inline constexpr std::string_view kCacheFileName = ".ostrel_cache.json";
/// How long a cache serves completions; exactly this old is still fresh.
inline constexpr std::chrono::seconds kCacheLifetime{180};

/// The content of the cache file.
struct completionCache {
  Time Timestamp;                     // when the file was written
  std::vector<std::string> Repos;     // full names in fetch order; duplicates kept
  std::vector<std::string> Owners;    // distinct owner names
  std::vector<std::string> Stacks;    // never filled; always written as null, ignored on reading
  std::vector<std::string> Accounts;  // configured account names when written; never read
};

/// The items whose lower-case form begins with the lower-case `prefix`, in their order and their own case.
std::vector<std::string> filterCompletions(const std::vector<std::string>& items, std::string_view prefix);

/// ~/.ostrel_cache.json, or an error when the home folder cannot be determined.
Result<std::string> getCachePath(const App& app);
/// The cache when it decodes and is fresh at app.now (a time in the future counts as fresh).
std::optional<completionCache> loadCache(App& app);
/// Stamps `cache` with app.now and writes the whole file; failures are ignored.
void saveCache(App& app, completionCache cache);
/// The file's text: compact JSON, members in order, the time at the local offset, empty lists as null. Nothing
/// when a name cannot be written as JSON (no UTF-8).
std::optional<std::string> encodeCache(const completionCache& cache);

/// The configured account names, read from the settings file; the cache is not used.
cli::Completion completeGitAccountNames(App& app, cli::Command& cmd, const Args& args, std::string_view toComplete);
/// Repository full names for the first positional word: from a fresh cache, else fetched for the command's
/// --account / --all-accounts and cached.
cli::Completion completeRepoNames(App& app, cli::Command& cmd, const Args& args, std::string_view toComplete);
/// Owner names from a fresh cache, else from the cache a repository fetch writes.
cli::Completion completeOwnerNames(App& app, cli::Command& cmd, const Args& args, std::string_view toComplete);

/// Which completer a place gets.
enum class CompleterKind { kAccountNames, kRepoNames, kOwnerNames };

/// One place a completer goes: a command by its path below the root, and one of its own flags, or its positional
/// words when `flag` is empty.
struct CompletionTarget {
  std::string_view path;
  std::string_view flag;
  CompleterKind kind;
};

/// Every place that completes names.
std::span<const CompletionTarget> completionTargets();

/// Attaches the completers of completionTargets() to the built tree; answers the targets it could not find
/// ("git foo" or "git foo --bar"), so a test can insist there are none.
std::vector<std::string> attachCompleters(App& app, cli::Command& root);

}  // namespace ostrel::cmd
