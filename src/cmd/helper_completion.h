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
/// How long an account's entry serves completions; exactly this old is still fresh.
inline constexpr std::chrono::seconds kCacheLifetime{180};
/// All requests of one completion together end within this: the shell waits for the answer.
inline constexpr std::chrono::seconds kCompletionTimeLimit{2};

/// What listing one account gave. An account is known by its name and its configured URL, so one pointed at
/// another server offers none of the old server's names.
struct cacheEntry {
  std::string Account;
  std::string URL;
  Time Timestamp;                   // when the account was listed
  bool Failed = false;              // the listing failed or ran out of time; remembered so the next key press
                                    // does not wait for the server again
  std::vector<std::string> Repos;   // full names in the provider's order; duplicates kept
  std::vector<std::string> Owners;  // distinct owner names
};

/// The content of the cache file: an entry per account listed lately.
struct completionCache {
  std::vector<cacheEntry> Entries;
};

/// The items whose lower-case form begins with the lower-case `prefix`, in their order and their own case.
std::vector<std::string> filterCompletions(const std::vector<std::string>& items, std::string_view prefix);

/// ~/.ostrel_cache.json, or an error when the home folder cannot be determined.
Result<std::string> getCachePath(const App& app);
/// The entries of the file that are fresh at app.now (a time in the future counts as fresh); none when the file
/// is missing, does not decode, or is of the older form that named no account.
completionCache loadCache(App& app);
/// Writes the whole file: `listed`, and the fresh entries the file holds now of other accounts. Failures are
/// ignored.
void saveCache(App& app, std::vector<cacheEntry> listed);
/// The file's text: compact JSON, members in order, times at the local offset, empty lists as null. Nothing
/// when a name cannot be written as JSON (no UTF-8).
std::optional<std::string> encodeCache(const completionCache& cache);

/// The configured account names, read from the settings file; the cache is not used.
cli::Completion completeGitAccountNames(App& app, cli::Command& cmd, const Args& args, std::string_view toComplete);
/// Repository full names of the command's --account / --all-accounts selection, for the first positional word;
/// each account's from its fresh entry, else listed and cached.
cli::Completion completeRepoNames(App& app, cli::Command& cmd, const Args& args, std::string_view toComplete);
/// Owner names of the selection, found as for repositories; after a positional word only from fresh entries.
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
