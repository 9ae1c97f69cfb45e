// Komodo's webhook addresses: <base>/listener/<integration>/<resource>/<id or name>/<action>, and which Git host a
// stack's git_provider names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::komodo {

/// The integration whose signature check Gitea, Forgejo and GitHub hooks pass (X-Hub-Signature-256).
inline constexpr std::string_view kGitHubIntegration = "github";
/// The listener of GitLab's pushes, which GitLab signs with its token header instead.
inline constexpr std::string_view kGitLabIntegration = "gitlab";
/// The two things a push to a stack's listener can do.
inline constexpr std::string_view kActionRefresh = "refresh";
inline constexpr std::string_view kActionDeploy = "deploy";
/// The Git host a stack names when its git_provider is empty.
inline constexpr std::string_view kDefaultGitProvider = "github.com";
/// The branch Komodo uses when a resource names none.
inline constexpr std::string_view kDefaultBranch = "main";

/// The Komodo resources a push webhook can drive: the first four build from a repository of their own.
enum class ResourceKind { kStack, kBuild, kRepo, kSync, kProcedure, kAction };
inline constexpr ResourceKind kAllKinds[] = {ResourceKind::kStack,     ResourceKind::kBuild,
                                              ResourceKind::kRepo,      ResourceKind::kSync,
                                              ResourceKind::kProcedure, ResourceKind::kAction};
inline constexpr ResourceKind kRepositoryKinds[] = {ResourceKind::kStack, ResourceKind::kBuild, ResourceKind::kRepo,
                                                    ResourceKind::kSync};

/// The kind's word in listener addresses and on the command line: "stack", "build", "repo", "sync", "procedure",
/// "action".
std::string_view KindName(ResourceKind kind);
/// The kind named `word`, as KindName spells it.
std::optional<ResourceKind> KindNamed(std::string_view word);
/// Whether resources of `kind` have a repository of their own.
bool HasRepository(ResourceKind kind);
/// The actions a push to a kind's listener can ask for; empty for a build, whose address ends at its id, and for
/// procedures and actions, whose last segment is a branch.
std::vector<std::string_view> KindActions(ResourceKind kind);
/// The action a created hook gets when none is asked for: stack deploy, repo pull, sync sync; empty for a build.
std::string_view DefaultAction(ResourceKind kind);

/// A Komodo resource as its webhook needs it.
struct Resource {
  ResourceKind Kind = ResourceKind::kStack;
  std::string ID;
  std::string Name;
  std::string GitProvider;  // the host as Komodo names it; empty when none
  std::string Repo;         // "owner/name"; empty when none
  std::string Branch;       // empty when Komodo names none
  std::optional<bool> WebhookEnabled;  // nullopt when the resource's full record could not be read
  std::string Secret;       // its own webhook secret; held in memory only, never shown or stored
  /// The listener its hooks must use: GitLab's for a repository on a GitLab account, else the github one.
  std::string_view Integration = kGitHubIntegration;
};

/// `base` without trailing "/".
std::string NormalizeWebhookBase(std::string_view base);

/// The listener address of a stack: `base`/listener/github/stack/`stack`/`action`, `stack` escaped as one path
/// segment.
std::string StackWebhookURL(std::string_view base, std::string_view stack, std::string_view action);
/// The listener address of a resource: `base`/listener/`integration`/<kind>/`target`[/`action`], `target` escaped
/// as one path segment; no action segment when `action` is empty.
std::string WebhookURL(std::string_view base, ResourceKind kind, std::string_view target, std::string_view action,
                       std::string_view integration = kGitHubIntegration);

/// What a hook address under a webhook base's listener names.
struct ListenerTarget {
  std::string integration;   // "github", "gitlab", ...
  std::string resource;      // "stack", "build", "repo", "sync", "procedure", "action", ...
  std::string target;        // the id or name, percent-decoded (as sent when it does not decode)
  bool decoded = true;       // false when `target` held a bad percent escape
  std::vector<std::string> rest;  // the segments after the target (the action)
};

/// The listener target of `url` when it lies under `base` + "/listener/" (scheme and host compared without case,
/// the scheme's default port as if left out, the path exactly; a query or fragment is ignored), else nullopt.
std::optional<ListenerTarget> ParseListenerURL(std::string_view base, std::string_view url);

/// The webhook base of a listener address on any base: what comes before its "/listener/"; empty when it has none.
std::string ListenerBaseOf(std::string_view url);

/// Whether two webhook bases are the same address (as ParseListenerURL compares them).
bool SameBase(std::string_view a, std::string_view b);

/// Whether `t` is a push listener of `kind` that Komodo accepts for the resource `id` or `name` from the servers
/// of `integration` (github: Gitea, Forgejo and GitHub; gitlab: GitLab), with the kind's last segment (one of its
/// actions; none for a build).
bool IsListenerOf(const ListenerTarget& t, ResourceKind kind, std::string_view id, std::string_view name,
                  std::string_view integration = kGitHubIntegration);

/// The kind a listener target names, when it is one Komodo routes (any integration, any last segment).
std::optional<ResourceKind> KindOf(const ListenerTarget& t);

/// Whether a Gitea or Forgejo hook's branch_filter (a glob: "*" any run, "?" one character, "[...]" a class with
/// "!" and ranges, "{a,b}" alternatives, "\" escapes; empty or "*" lets every branch through) lets pushes to
/// `branch` through; a filter that does not compile lets nothing through, as on Gitea. Nullopt for one too large
/// to evaluate (over 1024 characters, or over 256 forms once its groups are multiplied out).
std::optional<bool> BranchFilterAllows(std::string_view filter, std::string_view branch);

/// The same for a GitLab hook's push_events_branch_filter under its branch_filter_strategy: empty or
/// "all_branches" lets every branch through; "wildcard" (GitLab's default) is the branch's name with "*" for any
/// run of characters, "/" included. Nullopt when the answer is not known here: a "regex" filter (RE2's meaning is
/// not evaluated here), or a strategy GitLab did not have.
std::optional<bool> GitLabBranchFilterAllows(std::string_view strategy, std::string_view filter,
                                             std::string_view branch);

/// A hook as its repository has it.
struct ObservedHook {
  std::int64_t ID = 0;
  std::string URL;
  bool Active = false;
  std::string BranchFilter;  // empty where the server has none
  std::string BranchFilterStrategy;  // GitLab's: how BranchFilter matches; empty for a Gitea glob
};

/// What a resource's repository says of its webhook.
enum class HookState {
  kOK,              // an active hook under the base targets it with a wanted action
  kMissing,         // no hook targets it
  kInactive,        // only inactive hooks target it
  kWrongAction,     // only hooks with another action than the one asked for
  kBranchFiltered,  // only hooks whose branch filter keeps the resource's branch out
  kFilterUnknown,   // only hooks whose branch filter could not be checked against the resource's branch
  kOldBase,         // only hooks on another webhook base (an old Komodo address)
  kDisabled,        // no hook, and none wanted: Komodo has the resource's webhooks off
  kNoAccount,       // no configured Git account serves its host
  kNoRepo,          // it has no repository
  kError,           // its repository's hooks could not be listed
};
inline constexpr const char* kHookStateNames[] = {
    "ok",       "missing",  "inactive",   "wrong action", "branch filtered", "filter unknown",
    "old base", "disabled", "no account", "no repo",      "error"};

/// The state of one resource given its repository's hooks, and the hooks that gave it.
struct Verdict {
  HookState State = HookState::kMissing;
  std::optional<ObservedHook> Hook;  // the hook the state is about: the ok one, or the nearest miss
  std::string Action;                // that hook's action; empty for a build
  std::vector<ObservedHook> OldBase;  // kOldBase: the hooks on other bases that target the resource
};

/// Classifies `resource` against `hooks` for the webhook base `base`. `action`, when not empty, is the only action
/// that counts. A resource whose webhooks are off and that has no hook under `base` is kDisabled.
Verdict Classify(const Resource& resource, const std::vector<ObservedHook>& hooks, std::string_view base,
                 std::string_view action);

/// What a hook under `base` + "/listener/" names, with either integration: the kind and the id or name; nullopt
/// for any other address.
struct NamedTarget {
  ResourceKind Kind;
  std::string Target;
};
std::optional<NamedTarget> ListenerTargetOf(std::string_view base, std::string_view url);

/// The Git host of an account's API address, as a resource names it ("api.github.com" is "github.com").
std::string GitHostOf(std::string_view url);

/// Whether `t` is a stack's push listener that Komodo accepts from Gitea, Forgejo or GitHub: the github
/// integration, a stack named by `id` or by `name`, and one action segment, refresh or deploy.
bool IsStackListener(const ListenerTarget& t, std::string_view id, std::string_view name);

/// Whether `t` names a stack at all (any integration or action).
bool NamesStack(const ListenerTarget& t);

/// Whether a stack's git_provider (a host, maybe with a port; a scheme or path is tolerated) names the host of
/// `url`: host names compared without case; the ports must be equal unless one side has none. The public GitHub
/// API host stands for github.com.
bool ProviderMatchesURL(std::string_view gitProvider, std::string_view url);

}  // namespace ostrel::komodo
