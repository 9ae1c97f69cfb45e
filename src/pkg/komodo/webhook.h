// Komodo's webhook addresses: <base>/listener/<integration>/<resource>/<id or name>/<action>, and which Git host a
// stack's git_provider names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::komodo {

/// The integration whose signature check Gitea, Forgejo and GitHub hooks pass (X-Hub-Signature-256).
inline constexpr std::string_view kGitHubIntegration = "github";
/// The two things a push to a stack's listener can do.
inline constexpr std::string_view kActionRefresh = "refresh";
inline constexpr std::string_view kActionDeploy = "deploy";
/// The Git host a stack names when its git_provider is empty.
inline constexpr std::string_view kDefaultGitProvider = "github.com";

/// `base` without trailing "/".
std::string NormalizeWebhookBase(std::string_view base);

/// The listener address of a stack: `base`/listener/github/stack/`stack`/`action`, `stack` escaped as one path
/// segment.
std::string StackWebhookURL(std::string_view base, std::string_view stack, std::string_view action);

/// What a hook address under a webhook base's listener names.
struct ListenerTarget {
  std::string integration;   // "github", "gitlab", ...
  std::string resource;      // "stack", "build", "repo", "sync", "procedure", "action", ...
  std::string target;        // the id or name, percent-decoded (as sent when it does not decode)
  bool decoded = true;       // false when `target` held a bad percent escape
  std::vector<std::string> rest;  // the segments after the target (the action)
};

/// The listener target of `url` when it lies under `base` + "/listener/" (scheme and host compared without case,
/// the path exactly; a query or fragment is ignored), else nullopt.
std::optional<ListenerTarget> ParseListenerURL(std::string_view base, std::string_view url);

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
