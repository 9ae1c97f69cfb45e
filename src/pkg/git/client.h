// The client of a Git hosting server, in the GitHub dialect, the GitLab dialect or the Gitea dialect (Gitea and
// Forgejo).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "pkg/http/transport.h"

namespace ostrel::git {

/// Selects the dialect: exactly "github" is the GitHub dialect, exactly "gitlab" the GitLab dialect, every other
/// text the Gitea dialect.
using ProviderType = std::string;

inline constexpr std::string_view kGitHub = "github";
inline constexpr std::string_view kGitLab = "gitlab";
inline constexpr std::string_view kGitea = "gitea";
/// The public GitHub host name, and its API endpoint.
inline constexpr std::string_view kGitHubHost = "github.com";
inline constexpr std::string_view kGitHubAPI = "https://api.github.com";
/// The public GitLab service's API endpoint.
inline constexpr std::string_view kGitLabAPI = "https://gitlab.com/api/v4";
/// Where a GitLab server answers its API, below its root.
inline constexpr std::string_view kGitLabAPIPath = "/api/v4";

/// The type an account without one has: "github" when the URL holds the public GitHub host name, else "gitlab"
/// when it holds "gitlab" in any case, else "gitea".
std::string InferProviderType(std::string_view url);
/// The API endpoint of an account of `type` whose URL is empty: the public service's for github and gitlab, else
/// empty.
std::string_view DefaultBaseURL(std::string_view type);

/// Repositories asked for per page.
inline constexpr int kPageSize = 100;
/// A listing that still has more after this many pages is given up with an error.
inline constexpr int kMaxPages = 10000;
/// Hook listings in flight at once during ListRepositoriesWithHooks.
inline constexpr std::size_t kMaxHookRequests = 10;

/// The owner of a repository.
struct User {
  std::int64_t ID = 0;
  std::string UserName;
};

/// One repository as the server describes it.
struct Repository {
  std::int64_t ID = 0;
  std::string Name;
  std::string FullName;
  std::string Description;
  bool Private = false;
  bool Fork = false;
  std::string HTMLURL;
  std::string SSHURL;
  std::string CloneURL;
  std::string DefaultBranch;
  bool DefaultDeleteBranchAfterMerge = false;  // the Gitea dialect's setting
  bool DeleteBranchOnMerge = false;            // the GitHub dialect's setting
  bool RemoveSourceBranchAfterMerge = false;   // the GitLab dialect's setting
  std::string Visibility;                      // the GitLab dialect's: "private", "internal" or "public"
  std::optional<bool> HasPullRequests;         // the Gitea dialect's; unset when the record does not say
  std::int64_t StarsCount = 0;
  std::int64_t ForksCount = 0;
  std::int64_t OpenIssues = 0;
  Time UpdatedAt;
  User Owner;
  std::string AccountName;  // the client's account; never in JSON
  /// Set by a GitHub listing for a repository whose setting its GraphQL answer did not give (refused, or the
  /// repository left out): why the setting is unknown. GitHub's REST listings never carry the setting.
  std::optional<Error> AutoDeleteError;

  /// Whether the server deletes a pull request's head branch after the merge, by any dialect's flag.
  bool IsAutoDeleteBranch() const {
    return DefaultDeleteBranchAfterMerge || DeleteBranchOnMerge || RemoveSourceBranchAfterMerge;
  }
  /// The same, or nothing when a listing could not learn it (AutoDeleteError).
  std::optional<bool> AutoDeleteBranch() const {
    if (AutoDeleteError) return std::nullopt;
    return IsAutoDeleteBranch();
  }
};

/// One webhook.
struct Hook {
  std::int64_t ID = 0;
  std::string Type;
  std::string Name;
  std::string URL;
  std::map<std::string, std::string> Config;  // the target address is under "url"
  std::vector<std::string> Events;
  bool Active = false;
  std::string BranchFilter;  // the branches whose pushes it sends: Gitea's and Forgejo's glob, GitLab's
                             // push_events_branch_filter; GitHub has none
  std::string BranchFilterStrategy;  // GitLab's: "wildcard", "regex" or "all_branches"; empty for the others
  Time UpdatedAt;
  Time CreatedAt;

  /// Config's "url" when it is there and not empty, else URL.
  std::string TargetURL() const;
};

/// A repository with its webhooks.
struct RepositoryWithHooks : Repository {
  std::vector<Hook> Hooks;
  std::optional<Error> HooksError;  // why the webhooks could not be listed; then Hooks is empty
};

/// What CreateRepository sends.
struct CreateRepoOptions {
  std::string Name;
  std::string Description;
  bool Private = false;
  bool AutoInit = false;
  std::string DefaultBranch;  // left out when empty
  std::string Org;            // never sent; when set, the repository is made under this organisation
};

/// Decoders of the servers' answers: unknown members are ignored, missing members and null leave fields empty, a
/// value of another JSON type or a time that is not RFC 3339 fails the whole answer.
Status DecodeRepositories(std::string_view text, std::vector<Repository>& out);
Status DecodeRepository(std::string_view text, Repository& out);
Status DecodeHooks(std::string_view text, std::vector<Hook>& out);
/// The same for the GitLab dialect's project and hook records: Name is the project's path, FullName its
/// path_with_namespace, Owner its namespace (UserName the namespace's full path), Private any visibility but
/// "public", Fork whether forked_from_project is there; a hook is active unless its alert_status says disabled,
/// its Events are the *_events it has on, without "_events", and its BranchFilterStrategy is "wildcard" where the
/// server gives none (the only kind of filter older servers have).
Status DecodeGitLabProjects(std::string_view text, std::vector<Repository>& out);
Status DecodeGitLabProject(std::string_view text, Repository& out);
Status DecodeGitLabHooks(std::string_view text, std::vector<Hook>& out);

/// GitHub's GraphQL endpoint for its REST API base: the base + "/graphql", but "https://HOST/api/graphql" for a
/// GitHub Enterprise base "https://HOST/api/v3".
std::string GraphQLURL(std::string_view baseURL);

/// The Git host that `url` names (an account's API base, or a host with or without a scheme and a path): the host
/// name in lower case with its port when it has one, without user, path or trailing dot; the public GitHub API host
/// stands for github.com. Empty when `url` names no host.
std::string GitHost(std::string_view url);

/// Whether a response's Link headers name a page with the relation "next".
bool HasNextLink(const http::Response& response);
/// Whether one Link header value names a link with the relation "next".
bool HasNextLink(std::string_view linkHeader);

/// What CreateHook sends: a hook that posts JSON deliveries signed with Secret to URL (GitLab: the hook's token,
/// which the server sends back as X-Gitlab-Token).
struct CreateHookOptions {
  std::string URL;
  std::string Secret;  // never shown, logged or put into an error
  std::vector<std::string> Events = {"push"};
  bool Active = true;
};

/// Who the server says a token belongs to, and what the answer's headers tell of the token.
struct Identity {
  std::optional<User> user;    // the signed-in user, when the server named one
  long status = 0;             // the answer's status code; 0 when no answer came
  std::optional<Error> error;  // why there is no user: no answer, a status outside 2xx, or an answer of no user
  /// GitHub's X-OAuth-Scopes as sent; nullopt when the header is absent, as for a fine-grained token.
  std::optional<std::string> scopes;
  /// x-ratelimit-remaining and x-ratelimit-limit, where sent as numbers.
  std::optional<std::int64_t> rate_remaining;
  std::optional<std::int64_t> rate_limit;
  /// X-GitHub-Enterprise-Version, empty when not sent.
  std::string enterprise_version;
};

/// Who an answer to Client::AuthenticatedUserRequest names; `gitlab`: in GitLab's user record.
Identity IdentityOf(http::SendResult result, bool gitlab = false);
/// The version an answer to Client::VersionRequest names; an error for no answer, a status outside 2xx, or an
/// answer without a version.
Result<std::string> VersionOf(http::SendResult result);

class Client;

/// One repository whose webhooks are to be listed, with the client of its account.
struct HookListing {
  const Client* client = nullptr;
  std::string owner;
  std::string repo;
  std::int64_t projectID = 0;  // GitLab: when known, the project is named by it
};

/// One webhook to create, with the client of its account.
struct HookCreation {
  const Client* client = nullptr;
  std::string owner;
  std::string repo;
  CreateHookOptions options;
};

/// One webhook to delete, with the client of its account.
struct HookDeletion {
  const Client* client = nullptr;
  std::string owner;
  std::string repo;
  std::int64_t hookID = 0;
  std::int64_t projectID = 0;  // GitLab: when known, the project is named by it
};

/// One repository whose branch setting is to change, with the client of its account.
struct RepoChange {
  const Client* client = nullptr;
  std::string owner;
  std::string repo;
  std::optional<bool> pullRequests;  // the listed record's HasPullRequests
  std::int64_t projectID = 0;        // GitLab: when known, the project is named by it
};

/// One configured account's connection. Not changed after construction; all clients of a run share its transport.
class Client {
 public:
  std::string AccountName;
  std::string BaseURL;  // never ending in "/"; Gitea dialect: the server root, paths begin with "/api/v1"; GitLab
                        // dialect: the API root, "/api/v4" added when it does not end so
  std::string Token;
  git::ProviderType ProviderType;
  /// Told "what", done and total as a fan-out goes on (done == total at its end), or a phase without a count with
  /// total 0 ("Listing repositories (page 2)"); may be empty.
  std::function<void(std::string_view, std::size_t, std::size_t)> OnProgress;

  bool IsGitHub() const { return ProviderType == kGitHub; }
  bool IsGitLab() const { return ProviderType == kGitLab; }
  /// The address every request path goes under: BaseURL with the dialect's API path ("/api/v1" for Gitea,
  /// "/api/v4" for a GitLab server root); empty when there is no BaseURL.
  std::string APIURL() const;

  /// Every repository the token can see, 100 per page, in the server's order. GitHub: the setting of deleting
  /// merged head branches comes from GraphQL pages of 100 asked for while the pages come; where that fails, the
  /// listing still succeeds and the setting is unknown (AutoDeleteError).
  Result<std::vector<Repository>> ListRepositories() const;
  /// The repositories of one owner, in the server's order. GitLab: a group's projects with those of all its
  /// subgroups, asked for by the group's full path and paged as ListRepositories; when the server knows no group
  /// there (a user's namespace), and in the other dialects: those of ListRepositories whose owner is `owner`
  /// without regard to case.
  Result<std::vector<Repository>> ListOwnerRepositories(std::string_view owner) const;
  /// The webhooks of one repository, in the server's order.
  Result<std::vector<Hook>> ListHooks(std::string_view owner, std::string_view repo) const;
  /// Every repository with its webhooks, at most 10 requests in flight: each page's webhooks (and GitHub's setting,
  /// as ListRepositories) are listed while the next pages come. A failed page fails the whole call; a failed hook
  /// listing is kept in that repository's HooksError.
  Result<std::vector<RepositoryWithHooks>> ListRepositoriesWithHooks() const;

  /// The user the token signs in as: one GET /user (/api/v1/user in the Gitea dialect, /api/v4/user in GitLab's).
  Identity AuthenticatedUser() const;
  /// The request AuthenticatedUser sends, for a caller that sends it together with others.
  http::Request AuthenticatedUserRequest() const;
  /// The Gitea dialect's GET /api/v1/version, with the token (a server may require sign-in for it).
  http::Request VersionRequest() const;

  /// Creates a repository for the token's user, or under opt.Org (GitLab: a group's full path, whose namespace id
  /// one GET /namespaces/:path gives first).
  Result<Repository> CreateRepository(const CreateRepoOptions& opt) const;
  /// Creates one webhook: GitHub's "web" hook, the Gitea dialect's hook of type "gitea" (content type JSON both),
  /// or a GitLab project hook with the secret as its token and TLS verification on.
  Result<Hook> CreateHook(std::string_view owner, std::string_view repo, const CreateHookOptions& opt) const;
  /// Deletes one webhook; only 200 and 204 count as done, and a 404 on a retry (an earlier try may have deleted it).
  Status DeleteHook(std::string_view owner, std::string_view repo, std::int64_t hookID) const;
  /// Switches the deletion of merged pull requests' head branches; answers the server's record after the change.
  /// Done only when that record reports the value asked for. The Gitea dialect reads the repository first: the
  /// server applies the setting only together with "has_pull_requests": true, which is sent only for a repository
  /// whose pull requests are on; one whose pull requests are off fails without an update.
  Result<Repository> SetAutoDeleteBranch(std::string_view owner, std::string_view repo, bool enable) const;

 private:
  friend struct ClientTestPeer;
  friend Client NewClient(http::Transport& transport, std::string_view accountName, std::string_view baseURL,
                          std::string_view token, std::string_view providerType);
  friend void DeleteHooks(const std::vector<HookDeletion>& jobs, std::size_t maxInFlight,
                          const std::function<void(std::size_t, Status)>& onDone);
  friend void SetAutoDeleteBranches(const std::vector<RepoChange>& jobs, bool enable, std::size_t maxInFlight,
                                    const std::function<void(std::size_t, Result<Repository>)>& onDone);
  friend void CreateHooks(const std::vector<HookCreation>& jobs, std::size_t maxInFlight,
                          const std::function<void(std::size_t, Result<Hook>)>& onDone);
  friend std::vector<Result<std::vector<Hook>>> ListHooksOfRepositories(const std::vector<HookListing>& jobs,
                                                                        std::size_t maxInFlight);

  std::string api(std::string_view path) const;
  std::string repoPath(std::string_view owner, std::string_view repo, std::int64_t projectID = 0) const;
  Status decodeRepositories(std::string_view text, std::vector<Repository>& out) const;
  Status decodeRepository(std::string_view text, Repository& out) const;
  void setAuthHeaders(http::Request& request) const;
  http::Request request(std::string method, std::string url) const;
  Result<std::vector<Repository>> listRepositories(int maxPages) const;
  Result<std::vector<RepositoryWithHooks>> listRepositoriesWithHooks(int maxPages) const;
  Result<std::vector<Repository>> listing(int maxPages, std::size_t maxInFlight,
                                          const std::function<void(const std::vector<Repository>&, bool)>& onPage,
                                          const std::function<std::optional<http::Request>()>& more,
                                          const std::function<void(std::size_t, http::SendResult)>& moreDone) const;
  http::Request repositoriesRequest(int page) const;
  http::Request groupProjectsRequest(std::string_view group, int page) const;
  Result<std::optional<std::vector<Repository>>> groupProjects(std::string_view group) const;
  http::Request graphqlRequest(const std::string& cursor) const;
  Result<std::vector<Repository>> repositoriesPage(http::SendResult result, bool& more) const;
  http::Request hooksRequest(std::string_view owner, std::string_view repo, int page, std::int64_t projectID = 0) const;
  http::Request deleteHookRequest(std::string_view owner, std::string_view repo, std::int64_t hookID,
                                  std::int64_t projectID = 0) const;
  Result<http::Request> createHookRequest(std::string_view owner, std::string_view repo,
                                         const CreateHookOptions& opt) const;
  Result<Repository> repository(std::string_view owner, std::string_view repo) const;
  Result<http::Request> autoDeleteRequest(std::string_view owner, std::string_view repo, bool enable,
                                          std::optional<bool> pullRequests, std::int64_t projectID = 0) const;
  Result<std::int64_t> namespaceID(std::string_view fullPath) const;
  Result<Repository> patched(http::SendResult result, bool enable) const;

  http::Transport* httpClient_ = nullptr;
};

/// A client for one account: trailing "/" removed from `baseURL`; an empty URL becomes DefaultBaseURL of the type;
/// an empty type becomes InferProviderType of the URL.
Client NewClient(http::Transport& transport, std::string_view accountName, std::string_view baseURL,
                 std::string_view token, std::string_view providerType);

/// Deletes every webhook with at most `maxInFlight` requests at once; `onDone(index, result)` is called on this
/// thread as each ends, in the order they end. The clients share one transport.
void DeleteHooks(const std::vector<HookDeletion>& jobs, std::size_t maxInFlight,
                 const std::function<void(std::size_t, Status)>& onDone);

/// SetAutoDeleteBranch for every repository, at most `maxInFlight` at once, as DeleteHooks does; the records come
/// from the jobs' pullRequests instead of a read of each repository.
void SetAutoDeleteBranches(const std::vector<RepoChange>& jobs, bool enable, std::size_t maxInFlight,
                           const std::function<void(std::size_t, Result<Repository>)>& onDone);

/// CreateHook for every job, at most `maxInFlight` at once, as DeleteHooks does.
void CreateHooks(const std::vector<HookCreation>& jobs, std::size_t maxInFlight,
                 const std::function<void(std::size_t, Result<Hook>)>& onDone);

/// ListHooks for every job, at most `maxInFlight` requests at once; one result per job, in the jobs' order.
std::vector<Result<std::vector<Hook>>> ListHooksOfRepositories(const std::vector<HookListing>& jobs,
                                                               std::size_t maxInFlight);

}  // namespace ostrel::git
