#include "pkg/git/client.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/utf8.h"
#include "pkg/decode/decode.h"
#include "pkg/http/answer_text.h"

namespace ostrel::git {

using decode::Field;
using decode::Fields;

constexpr auto DecodeFields(const User*) {
  return Fields<User>("User", Field("id", &User::ID), Field("login", &User::UserName));
}

constexpr auto DecodeFields(const Repository*) {
  using R = Repository;
  return Fields<R>("Repository", Field("id", &R::ID), Field("name", &R::Name), Field("full_name", &R::FullName),
                   Field("description", &R::Description), Field("private", &R::Private), Field("fork", &R::Fork),
                   Field("html_url", &R::HTMLURL), Field("ssh_url", &R::SSHURL), Field("clone_url", &R::CloneURL),
                   Field("default_branch", &R::DefaultBranch),
                   Field("default_delete_branch_after_merge", &R::DefaultDeleteBranchAfterMerge),
                   Field("delete_branch_on_merge", &R::DeleteBranchOnMerge),
                   Field("has_pull_requests", &R::HasPullRequests),
                   Field("stargazers_count", &R::StarsCount), Field("forks_count", &R::ForksCount),
                   Field("open_issues_count", &R::OpenIssues), Field("updated_at", &R::UpdatedAt),
                   Field("owner", &R::Owner));
}

constexpr auto DecodeFields(const Hook*) {
  return Fields<Hook>("Hook", Field("id", &Hook::ID), Field("type", &Hook::Type), Field("name", &Hook::Name),
                      Field("url", &Hook::URL), Field("config", &Hook::Config), Field("events", &Hook::Events),
                      Field("active", &Hook::Active), Field("branch_filter", &Hook::BranchFilter),
                      Field("updated_at", &Hook::UpdatedAt),
                      Field("created_at", &Hook::CreatedAt));
}

namespace {

// The Gitea dialect's answer to /version.
struct ServerVersionAnswer {
  std::string Version;
};
constexpr auto DecodeFields(const ServerVersionAnswer*) {
  return Fields<ServerVersionAnswer>("ServerVersion", Field("version", &ServerVersionAnswer::Version));
}

// GitHub's GraphQL answer to the query of the branch setting, as far as it is read.
struct SettingNode {
  std::string NameWithOwner;
  std::optional<bool> DeleteBranchOnMerge;  // missing or null: unknown, not false
};
struct PageInfo {
  bool HasNextPage = false;
  std::string EndCursor;
};
struct SettingConnection {
  std::vector<SettingNode> Nodes;
  PageInfo Page;
};
struct SettingViewer {
  SettingConnection Repositories;
};
struct SettingData {
  SettingViewer Viewer;
};
struct GraphQLError {
  std::string Message;
};
struct SettingAnswer {
  SettingData Data;  // null when the query was refused
  std::vector<GraphQLError> Errors;
};

constexpr auto DecodeFields(const SettingNode*) {
  return Fields<SettingNode>("Repository", Field("nameWithOwner", &SettingNode::NameWithOwner),
                             Field("deleteBranchOnMerge", &SettingNode::DeleteBranchOnMerge));
}
constexpr auto DecodeFields(const PageInfo*) {
  return Fields<PageInfo>("PageInfo", Field("hasNextPage", &PageInfo::HasNextPage),
                          Field("endCursor", &PageInfo::EndCursor));
}
constexpr auto DecodeFields(const SettingConnection*) {
  return Fields<SettingConnection>("RepositoryConnection", Field("nodes", &SettingConnection::Nodes),
                                   Field("pageInfo", &SettingConnection::Page));
}
constexpr auto DecodeFields(const SettingViewer*) {
  return Fields<SettingViewer>("User", Field("repositories", &SettingViewer::Repositories));
}
constexpr auto DecodeFields(const SettingData*) {
  return Fields<SettingData>("Query", Field("viewer", &SettingData::Viewer));
}
constexpr auto DecodeFields(const GraphQLError*) {
  return Fields<GraphQLError>("Error", Field("message", &GraphQLError::Message));
}
constexpr auto DecodeFields(const SettingAnswer*) {
  return Fields<SettingAnswer>("GraphQLAnswer", Field("data", &SettingAnswer::Data),
                               Field("errors", &SettingAnswer::Errors));
}

}  // namespace

Status DecodeRepositories(std::string_view text, std::vector<Repository>& out) { return decode::Decode(text, out); }
Status DecodeRepository(std::string_view text, Repository& out) { return decode::Decode(text, out); }
Status DecodeHooks(std::string_view text, std::vector<Hook>& out) { return decode::Decode(text, out); }

namespace {

// GitLab's records, as far as they are read.
struct GitLabNamespace {
  std::int64_t ID = 0;
  std::string FullPath;
};
struct GitLabParent {
  std::int64_t ID = 0;
};
struct GitLabProject {
  std::int64_t ID = 0;
  std::string Path;
  std::string PathWithNamespace;
  std::string Description;
  std::string Visibility;
  std::string WebURL;
  std::string SSHURL;
  std::string HTTPURL;
  std::string DefaultBranch;
  bool RemoveSourceBranchAfterMerge = false;
  GitLabParent ForkedFrom;  // there only for a fork whose parent the token may see
  std::int64_t Stars = 0;
  std::int64_t Forks = 0;
  std::int64_t OpenIssues = 0;
  Time UpdatedAt;
  Time LastActivityAt;
  GitLabNamespace Namespace;
};
struct GitLabUser {
  std::int64_t ID = 0;
  std::string UserName;
};
struct GitLabHook {
  std::int64_t ID = 0;
  std::string Name;
  std::string URL;
  std::string AlertStatus;
  std::string BranchFilter;
  std::string BranchFilterStrategy;
  bool Push = false, TagPush = false, MergeRequests = false, Issues = false, ConfidentialIssues = false,
       Notes = false, ConfidentialNotes = false, Jobs = false, Pipelines = false, WikiPages = false,
       Deployments = false, Releases = false;
  Time CreatedAt;
};

constexpr auto DecodeFields(const GitLabNamespace*) {
  using N = GitLabNamespace;
  return Fields<N>("Namespace", Field("id", &N::ID), Field("full_path", &N::FullPath));
}
constexpr auto DecodeFields(const GitLabParent*) {
  return Fields<GitLabParent>("Project", Field("id", &GitLabParent::ID));
}
constexpr auto DecodeFields(const GitLabProject*) {
  using P = GitLabProject;
  return Fields<P>("Project", Field("id", &P::ID), Field("path", &P::Path),
                   Field("path_with_namespace", &P::PathWithNamespace), Field("description", &P::Description),
                   Field("visibility", &P::Visibility), Field("web_url", &P::WebURL),
                   Field("ssh_url_to_repo", &P::SSHURL), Field("http_url_to_repo", &P::HTTPURL),
                   Field("default_branch", &P::DefaultBranch),
                   Field("remove_source_branch_after_merge", &P::RemoveSourceBranchAfterMerge),
                   Field("forked_from_project", &P::ForkedFrom), Field("star_count", &P::Stars),
                   Field("forks_count", &P::Forks), Field("open_issues_count", &P::OpenIssues),
                   Field("updated_at", &P::UpdatedAt), Field("last_activity_at", &P::LastActivityAt),
                   Field("namespace", &P::Namespace));
}
constexpr auto DecodeFields(const GitLabUser*) {
  return Fields<GitLabUser>("User", Field("id", &GitLabUser::ID), Field("username", &GitLabUser::UserName));
}
constexpr auto DecodeFields(const GitLabHook*) {
  using H = GitLabHook;
  return Fields<H>("ProjectHook", Field("id", &H::ID), Field("name", &H::Name), Field("url", &H::URL),
                   Field("alert_status", &H::AlertStatus), Field("push_events_branch_filter", &H::BranchFilter),
                   Field("branch_filter_strategy", &H::BranchFilterStrategy), Field("push_events", &H::Push),
                   Field("tag_push_events", &H::TagPush), Field("merge_requests_events", &H::MergeRequests),
                   Field("issues_events", &H::Issues), Field("confidential_issues_events", &H::ConfidentialIssues),
                   Field("note_events", &H::Notes), Field("confidential_note_events", &H::ConfidentialNotes),
                   Field("job_events", &H::Jobs), Field("pipeline_events", &H::Pipelines),
                   Field("wiki_page_events", &H::WikiPages), Field("deployment_events", &H::Deployments),
                   Field("releases_events", &H::Releases), Field("created_at", &H::CreatedAt));
}

Repository fromGitLab(GitLabProject&& p) {
  Repository r;
  r.ID = p.ID;
  r.Name = std::move(p.Path);
  r.FullName = std::move(p.PathWithNamespace);
  r.Description = std::move(p.Description);
  // A record without a visibility is not known to be public.
  r.Private = p.Visibility != "public";
  r.Visibility = std::move(p.Visibility);
  r.Fork = p.ForkedFrom.ID != 0;
  r.HTMLURL = std::move(p.WebURL);
  r.SSHURL = std::move(p.SSHURL);
  r.CloneURL = std::move(p.HTTPURL);
  r.DefaultBranch = std::move(p.DefaultBranch);
  r.RemoveSourceBranchAfterMerge = p.RemoveSourceBranchAfterMerge;
  r.StarsCount = p.Stars;
  r.ForksCount = p.Forks;
  r.OpenIssues = p.OpenIssues;
  r.UpdatedAt = p.UpdatedAt == Time{} ? p.LastActivityAt : p.UpdatedAt;
  r.Owner.ID = p.Namespace.ID;
  r.Owner.UserName = std::move(p.Namespace.FullPath);
  return r;
}

Hook fromGitLab(GitLabHook&& h) {
  Hook out;
  out.ID = h.ID;
  out.Name = std::move(h.Name);
  out.URL = std::move(h.URL);
  out.Active = h.AlertStatus != "temporarily_disabled" && h.AlertStatus != "permanently_disabled";
  for (auto [on, name] : {std::pair{h.Push, "push"}, {h.TagPush, "tag_push"}, {h.MergeRequests, "merge_requests"},
                          {h.Issues, "issues"}, {h.ConfidentialIssues, "confidential_issues"}, {h.Notes, "note"},
                          {h.ConfidentialNotes, "confidential_note"}, {h.Jobs, "job"}, {h.Pipelines, "pipeline"},
                          {h.WikiPages, "wiki_page"}, {h.Deployments, "deployment"}, {h.Releases, "releases"}}) {
    if (on) out.Events.emplace_back(name);
  }
  out.BranchFilter = std::move(h.BranchFilter);
  out.BranchFilterStrategy = h.BranchFilterStrategy.empty() ? "wildcard" : std::move(h.BranchFilterStrategy);
  out.CreatedAt = h.CreatedAt;
  out.UpdatedAt = h.CreatedAt;  // GitLab keeps no time of change
  return out;
}

template <class Out, class In>
Status decodeVia(std::string_view text, Out& out) {
  In in;
  auto s = decode::Decode(text, in);
  out = Out{};
  if (!s) return s;
  if constexpr (std::is_same_v<Out, Repository> || std::is_same_v<Out, Hook>) {
    out = fromGitLab(std::move(in));
  } else {
    out.reserve(in.size());
    for (auto& one : in) out.push_back(fromGitLab(std::move(one)));
  }
  return {};
}

}  // namespace

Status DecodeGitLabProjects(std::string_view text, std::vector<Repository>& out) {
  return decodeVia<std::vector<Repository>, std::vector<GitLabProject>>(text, out);
}
Status DecodeGitLabProject(std::string_view text, Repository& out) {
  return decodeVia<Repository, GitLabProject>(text, out);
}
Status DecodeGitLabHooks(std::string_view text, std::vector<Hook>& out) {
  return decodeVia<std::vector<Hook>, std::vector<GitLabHook>>(text, out);
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// Whether a space-separated list of relation types holds "next".
bool relHoldsNext(std::string_view rels) {
  std::size_t i = 0;
  while (i < rels.size()) {
    while (i < rels.size() && isSpace(rels[i])) ++i;
    std::size_t start = i;
    while (i < rels.size() && !isSpace(rels[i])) ++i;
    if (IEquals(rels.substr(start, i - start), "next")) return true;
  }
  return false;
}

std::string jsonMessage(const std::exception& e) {
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    if (auto end = m.find("] "); end != std::string_view::npos) m.remove_prefix(end + 2);
  }
  return std::string(m);
}

// The messages of one operation for each way it can fail.
struct Messages {
  const char* build;
  const char* send;
  const char* body;
  const char* status;  // followed by the status text, ")" and what the body says
  const char* not_found = nullptr;  // after a 404: what it means on this path
};

// A 404 on a repository's own paths: GitHub answers so also where the token may not see the repository.
constexpr const char* kNoRepository = " (the repository does not exist, or the token cannot see it)";
constexpr const char* kNoHook = " (the webhook or its repository does not exist, or the token cannot see it)";

constexpr Messages kListRepos{"failed to create http request: ", "failed to send request: ",
                              "failed to read response: ", "git api error (status "};
constexpr Messages kGraphQL{"failed to create graphql request: ", "failed to send graphql request: ",
                            "failed to read graphql response: ", "graphql api error (status "};
constexpr Messages kListHooks{"failed to create webhook request: ", "failed to retrieve webhooks: ",
                              "failed to read webhook response: ", "webhook api error (status ", kNoRepository};
constexpr Messages kCreate{"failed to create http request: ", "failed to execute create repository request: ",
                           "failed to read response: ", "repository creation failed (status "};
constexpr Messages kGetRepo{"failed to create http request: ", "failed to send request: ",
                            "failed to read response: ", "git api error (status ", kNoRepository};
// A lookup that is not of a repository: a 404 says no more than the server does.
constexpr Messages kLookUp{"failed to create http request: ", "failed to send request: ",
                           "failed to read response: ", "git api error (status "};
constexpr Messages kPatch{"failed to create patch request: ", "failed to execute patch request: ",
                          "failed to read response: ", "repository update failed (status ", kNoRepository};

// A line after a refusal that says when to try again, when the server says it refused for its rate limit (GitHub:
// 403 or 429 with x-ratelimit-remaining 0 or with retry-after; GitLab: 429 with RateLimit-Remaining 0 or with
// Retry-After). Nothing retries by itself.
std::string rateLimitHint(const http::Response& res) {
  if (res.status_code != 403 && res.status_code != 429) return {};
  std::string retry = res.Header("Retry-After");
  std::string remaining = res.Header("X-RateLimit-Remaining");
  std::string reset = res.Header("X-RateLimit-Reset");
  if (remaining != "0" && res.Header("RateLimit-Remaining") == "0") {
    remaining = "0";
    reset = res.Header("RateLimit-Reset");
  }
  if (!retry.empty()) {
    std::int64_t seconds = 0;
    auto [end, ec] = std::from_chars(retry.data(), retry.data() + retry.size(), seconds);
    if (ec == std::errc() && end == retry.data() + retry.size() && seconds >= 0) {
      return "\nThe server's rate limit was reached: wait " + std::to_string(seconds) + " seconds before trying again.";
    }
    return "\nThe server's rate limit was reached: try again after " + retry + ".";
  }
  if (remaining != "0") return {};
  std::int64_t at = 0;
  auto [end, ec] = std::from_chars(reset.data(), reset.data() + reset.size(), at);
  if (ec != std::errc() || end != reset.data() + reset.size() || at <= 0) {
    return "\nThe server's rate limit was reached: wait for it to reset before trying again.";
  }
  std::time_t t = static_cast<std::time_t>(at);
  std::tm local{};
  char when[64] = "";
  if (localtime_r(&t, &local) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %Z", &local);
  return std::string("\nThe server's rate limit was reached: it resets at ") + when + " (local time).";
}

// What a refusal means on a path, where the server's words leave it open. Not after a redirect that dropped the
// credentials: that hop's 404 says nothing of the repository.
std::string notFoundHint(const http::Response& res, const char* hint) {
  if (hint == nullptr || res.status_code != 404 || !res.credentials_dropped_for.empty()) return {};
  return hint;
}

// The whole text of a refusal after its context: the status, what the body says, and the hints that apply.
std::string refusal(const http::Response& res, const char* not_found) {
  return res.status + ")" + http::RefusalDetail(res) + notFoundHint(res, not_found) +
         http::DroppedCredentialsHint(res) + rateLimitHint(res);
}

// A successful response, or the operation's error for a failure or a status outside 200 to 299.
Result<http::Response> answer(http::SendResult result, const Messages& m) {
  if (!result) {
    http::Failure& f = result.error();
    switch (f.stage) {
      case http::Stage::kBuild:
        return Wrap(m.build, std::move(f.error));
      case http::Stage::kSend:
        return Wrap(m.send, std::move(f.error));
      case http::Stage::kReadBody:
        return Wrap(m.body, std::move(f.error));
    }
  }
  if (result->status_code < 200 || result->status_code > 299) {
    return Fail(std::string(m.status) + refusal(*result, m.not_found));
  }
  return std::move(*result);
}

// GitLab's x-next-page: whether another page follows (the header is empty on the last page), or nothing when the
// answer does not have it.
std::optional<bool> nextPageHeader(const http::Response& res) {
  for (const auto& [name, value] : res.headers) {
    if (IEquals(name, "X-Next-Page")) return !TrimSpace(value).empty();
  }
  return std::nullopt;
}

// Whether another page follows: x-next-page where the answer has it, else a Link header with the relation "next".
bool hasNextPage(const http::Response& res) { return nextPageHeader(res).value_or(HasNextLink(res)); }

Result<std::vector<Hook>> hooksPage(http::SendResult result, bool& more, bool gitlab) {
  auto res = answer(std::move(result), kListHooks);
  if (!res) return std::unexpected(std::move(res.error()));
  std::vector<Hook> hooks;
  auto s = gitlab ? DecodeGitLabHooks(res->body, hooks) : DecodeHooks(res->body, hooks);
  if (!s) return Wrap("failed to parse webhook json response: ", s.error());
  more = !hooks.empty() && (gitlab ? hasNextPage(*res) : HasNextLink(*res));
  return hooks;
}

// Only 200 and 204 mean deleted: other 2xx answers, such as 202, have not deleted anything yet. The body is kept
// only for a failure's message, and a body that could not be read whole counts as what arrived of it.
Status deleted(http::SendResult result) {
  const http::Response* res = result ? &*result : nullptr;
  if (!result) {
    http::Failure& f = result.error();
    if (f.stage == http::Stage::kBuild) return Wrap("failed to create delete request: ", std::move(f.error));
    if (f.stage == http::Stage::kSend) return Wrap("failed to execute delete request: ", std::move(f.error));
    res = &f.response;
  }
  if (res->status_code == 200 || res->status_code == 204) return {};
  // An earlier try that failed on the way back may have deleted it: not being there is what was asked.
  if (res->status_code == 404 && res->tries > 1) return {};
  return Fail("delete failed (status " + refusal(*res, kNoHook));
}

// `text` with every occurrence of `secret` masked, so that no server's echo of it reaches a message.
std::string masked(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 8)) {
    text.replace(at, secret.size(), "********");
  }
  return text;
}

// The created hook, or the creation's error. The body appears only in failures, with the secret masked.
Result<Hook> created(http::SendResult result, std::string_view secret, bool gitlab) {
  if (!result) {
    http::Failure& f = result.error();
    switch (f.stage) {
      case http::Stage::kBuild:
        return Wrap("failed to create webhook request: ", std::move(f.error));
      case http::Stage::kSend:
        return Wrap("failed to execute create webhook request: ", std::move(f.error));
      case http::Stage::kReadBody:
        return Wrap("failed to read response: ", std::move(f.error));
    }
  }
  if (result->status_code < 200 || result->status_code > 299) {
    // Masked before it is cut, so that no part of the secret is left at the cut.
    http::Response res = std::move(*result);
    res.body = masked(std::move(res.body), secret);
    return Fail("webhook creation failed (status " + refusal(res, kNoRepository));
  }
  Hook hook;
  auto s = gitlab ? decodeVia<Hook, GitLabHook>(result->body, hook) : decode::Decode(result->body, hook);
  if (!s) {
    return Wrap("failed to parse created webhook response: ", Error(masked(s.error().message(), secret)));
  }
  return hook;
}

// GitHub's settings by full name in lower case, as the GraphQL pages gave them.
using Settings = std::unordered_map<std::string, bool>;

// One GraphQL page of the setting: its values go into `settings`; the cursor of the next page, empty after the
// last. An answer with errors is a refusal, also with status 200; the values it did give are still kept.
Result<std::string> readSettingsPage(http::SendResult result, Settings& settings) {
  auto res = answer(std::move(result), kGraphQL);
  if (!res) return std::unexpected(std::move(res.error()));
  SettingAnswer a;
  if (auto s = decode::Decode(res->body, a); !s) {
    return Wrap("failed to parse graphql response (", std::move(s.error()), ")" + http::ExcerptDetail(*res));
  }
  for (const auto& n : a.Data.Viewer.Repositories.Nodes) {
    if (n.DeleteBranchOnMerge && !n.NameWithOwner.empty()) settings[Lower(n.NameWithOwner)] = *n.DeleteBranchOnMerge;
  }
  if (!a.Errors.empty()) {
    std::string messages;
    for (const auto& e : a.Errors) messages += (messages.empty() ? "" : "; ") + e.Message;
    return Fail("graphql api error: " + messages);
  }
  const PageInfo& page = a.Data.Viewer.Repositories.Page;
  if (!page.HasNextPage) return std::string();
  if (page.EndCursor.empty()) return Fail("graphql api error: more repositories follow, but no cursor was given");
  return page.EndCursor;
}

// Gives each repository GitHub's setting, matched by full name without case. One the pages did not give stays
// unknown, with the reason: the GraphQL failure when there was one, else that the answer left it out.
void joinSettings(std::vector<Repository>& repos, const Settings& settings, const std::optional<Error>& failed) {
  for (auto& r : repos) {
    std::string name = r.FullName.empty() ? r.Owner.UserName + "/" + r.Name : r.FullName;
    if (auto it = settings.find(Lower(name)); it != settings.end()) {
      r.DeleteBranchOnMerge = it->second;
      continue;
    }
    r.AutoDeleteError = failed ? *failed : Error("the graphql answer did not include " + name);
  }
}

Error pageLimit(const char* what, int pages) {
  return Error(std::string("the server still had more ") + what + " after " + std::to_string(pages) +
               " pages; the listing was stopped");
}

// The webhook listings of one fan-out: a repository's next page is asked for as soon as its previous page says
// there is one; one result per repository, in the order they were added.
class HookFanOut {
 public:
  using Progress = std::function<void(std::string_view, std::size_t, std::size_t)>;
  struct Work {
    std::size_t job = 0;
    int page = 1;
  };

  /// With `counting`, the count shows from the start; else from StartCounting, once every listing is added.
  HookFanOut(const Progress& progress, bool counting) : progress_(progress), counting_(counting) {}

  /// "Listing webhooks N/M" from now on, M being every listing added so far.
  void StartCounting() {
    counting_ = true;
    if (progress_ && !jobs_.empty()) progress_("Listing webhooks", listed_, jobs_.size());
  }

  void Add(HookListing job) {
    // "." and ".." would be resolved away on the way out and climb to another endpoint; an empty name names none.
    auto unusable = [](std::string_view n) { return n.empty() || n == "." || n == ".."; };
    bool refused = unusable(job.owner) || unusable(job.repo);
    std::string full = job.owner + "/" + job.repo;
    jobs_.push_back(std::move(job));
    if (refused) {
      out_.emplace_back(std::unexpected(Error("the server listed a repository named \"" + full +
                                              "\", whose webhooks cannot be asked for by that name")));
      ++listed_;
      return;
    }
    out_.emplace_back();
    queue_.push_back(Work{jobs_.size() - 1, 1});
  }

  std::optional<Work> Next() {
    if (queue_.empty()) return std::nullopt;
    Work w = queue_.front();
    queue_.pop_front();
    return w;
  }

  const HookListing& Job(const Work& w) const { return jobs_[w.job]; }

  void Done(const Work& w, http::SendResult result) {
    if (w.page == 1) {
      ++listed_;
      if (counting_ && progress_) progress_("Listing webhooks", listed_, jobs_.size());
    }
    bool next = false;
    auto hooks = hooksPage(std::move(result), next, Job(w).client->IsGitLab());
    auto& slot = out_[w.job];
    if (!hooks) {
      slot = std::unexpected(std::move(hooks.error()));
      return;
    }
    if (next && w.page >= kMaxPages) {
      slot = std::unexpected(pageLimit("webhooks", kMaxPages));
      return;
    }
    slot->insert(slot->end(), std::make_move_iterator(hooks->begin()), std::make_move_iterator(hooks->end()));
    if (next) queue_.push_back(Work{w.job, w.page + 1});
  }

  std::vector<Result<std::vector<Hook>>> Results() {
    if (counting_ && progress_ && !jobs_.empty()) progress_("Listing webhooks", jobs_.size(), jobs_.size());
    return std::move(out_);
  }

 private:
  const Progress& progress_;
  bool counting_;
  std::vector<HookListing> jobs_;
  std::vector<Result<std::vector<Hook>>> out_;
  std::deque<Work> queue_;
  std::size_t listed_ = 0;  // repositories whose first page has come
};

}  // namespace

bool HasNextLink(std::string_view h) {
  // link-value = "<" URI ">" *( ";" param ), separated by ","; URIs and quoted values may hold "," and ";".
  std::size_t i = 0;
  while (i < h.size()) {
    while (i < h.size() && (isSpace(h[i]) || h[i] == ',')) ++i;
    if (i >= h.size() || h[i] != '<') return false;
    std::size_t close = h.find('>', i);
    if (close == std::string_view::npos) return false;
    i = close + 1;
    while (true) {
      while (i < h.size() && isSpace(h[i])) ++i;
      if (i >= h.size() || h[i] == ',') break;
      if (h[i] != ';') return false;
      ++i;
      while (i < h.size() && isSpace(h[i])) ++i;
      std::size_t name_start = i;
      while (i < h.size() && h[i] != '=' && h[i] != ';' && h[i] != ',' && !isSpace(h[i])) ++i;
      std::string_view name = h.substr(name_start, i - name_start);
      while (i < h.size() && isSpace(h[i])) ++i;
      std::string value;
      if (i < h.size() && h[i] == '=') {
        ++i;
        while (i < h.size() && isSpace(h[i])) ++i;
        if (i < h.size() && h[i] == '"') {
          ++i;
          while (i < h.size() && h[i] != '"') {
            if (h[i] == '\\' && i + 1 < h.size()) ++i;
            value += h[i++];
          }
          if (i >= h.size()) return false;
          ++i;
        } else {
          while (i < h.size() && h[i] != ';' && h[i] != ',' && !isSpace(h[i])) value += h[i++];
        }
      }
      if (IEquals(name, "rel") && relHoldsNext(value)) return true;
    }
  }
  return false;
}

bool HasNextLink(const http::Response& response) {
  for (const auto& [name, value] : response.headers) {
    if (IEquals(name, "Link") && HasNextLink(value)) return true;
  }
  return false;
}

std::string GraphQLURL(std::string_view baseURL) {
  constexpr std::string_view kEnterpriseREST = "/api/v3";
  if (baseURL.ends_with(kEnterpriseREST)) {
    baseURL.remove_suffix(kEnterpriseREST.size());
    return std::string(baseURL) + "/api/graphql";
  }
  return std::string(baseURL) + "/graphql";
}

std::string GitHost(std::string_view url) {
  url = TrimSpace(url);
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  std::string host = Lower(url);
  // "[::1]:3000" keeps its brackets; the port is what follows the last colon outside them.
  std::size_t colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) != std::string::npos) colon = std::string::npos;
  std::string port = colon == std::string::npos ? "" : host.substr(colon);
  host.resize(std::min(colon, host.size()));
  while (host.ends_with('.')) host.pop_back();  // a fully qualified name names the same host
  if (host.empty()) return "";
  if (host == "api.github.com") host = kGitHubHost;
  return host + port;
}

std::string Hook::TargetURL() const {
  auto it = Config.find("url");
  if (it != Config.end() && !it->second.empty()) return it->second;
  return URL;
}

std::string InferProviderType(std::string_view url) {
  if (url.find(kGitHubHost) != std::string_view::npos) return std::string(kGitHub);
  if (Lower(url).find(kGitLab) != std::string::npos) return std::string(kGitLab);
  return std::string(kGitea);
}

std::string_view DefaultBaseURL(std::string_view type) {
  if (type == kGitHub) return kGitHubAPI;
  if (type == kGitLab) return kGitLabAPI;
  return {};
}

Client NewClient(http::Transport& transport, std::string_view accountName, std::string_view baseURL,
                 std::string_view token, std::string_view providerType) {
  while (baseURL.ends_with('/')) baseURL.remove_suffix(1);
  Client c;
  c.AccountName = std::string(accountName);
  c.BaseURL = std::string(baseURL);
  if (c.BaseURL.empty()) c.BaseURL = std::string(DefaultBaseURL(providerType));
  c.Token = std::string(token);
  c.ProviderType = providerType.empty() ? InferProviderType(c.BaseURL) : std::string(providerType);
  c.httpClient_ = &transport;
  return c;
}

std::string Client::APIURL() const { return BaseURL.empty() ? std::string() : api(""); }

std::string Client::api(std::string_view path) const {
  if (IsGitLab()) {
    return BaseURL + std::string(BaseURL.ends_with(kGitLabAPIPath) ? "" : kGitLabAPIPath) + std::string(path);
  }
  return BaseURL + (IsGitHub() ? "" : "/api/v1") + std::string(path);
}

// Names are escaped, so that no owner or repository name can reach another endpoint. GitLab names a project by
// its id, or by its whole path as one segment ("group%2Fsub%2Fname").
std::string Client::repoPath(std::string_view owner, std::string_view repo, std::int64_t projectID) const {
  if (IsGitLab()) {
    if (projectID > 0) return api("/projects/" + std::to_string(projectID));
    return api("/projects/" + http::EscapePathSegment(std::string(owner) + "/" + std::string(repo)));
  }
  return api("/repos/" + http::EscapePathSegment(owner) + "/" + http::EscapePathSegment(repo));
}

Status Client::decodeRepositories(std::string_view text, std::vector<Repository>& out) const {
  return IsGitLab() ? DecodeGitLabProjects(text, out) : DecodeRepositories(text, out);
}

Status Client::decodeRepository(std::string_view text, Repository& out) const {
  return IsGitLab() ? DecodeGitLabProject(text, out) : DecodeRepository(text, out);
}

void Client::setAuthHeaders(http::Request& request) const {
  auto set = [&](std::string_view name, std::string value) {
    std::erase_if(request.headers, [&](const auto& h) { return IEquals(h.first, name); });
    request.headers.emplace_back(std::string(name), std::move(value));
  };
  if (!Token.empty()) {
    if (IsGitHub()) {
      set("Authorization", "Bearer " + Token);
      set("X-GitHub-Api-Version", "2022-11-28");
    } else if (IsGitLab()) {
      set("PRIVATE-TOKEN", Token);
    } else {
      set("Authorization", "token " + Token);
    }
  }
  set("Accept", "application/json");
}

http::Request Client::request(std::string method, std::string url) const {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  setAuthHeaders(r);
  return r;
}

http::Request Client::repositoriesRequest(int page) const {
  std::string n = std::to_string(kPageSize), p = std::to_string(page);
  std::string url =
      IsGitHub()   ? api("/user/repos?per_page=" + n + "&page=" + p + "&affiliation=owner,collaborator,organization_member")
      : IsGitLab() ? api("/projects?membership=true&per_page=" + n + "&page=" + p + "&order_by=path&sort=asc")
                   : api("/user/repos?limit=" + n + "&page=" + p);
  return request("GET", std::move(url));
}

// One page of the listing, each repository labelled with the account; `more` tells whether another page follows.
Result<std::vector<Repository>> Client::repositoriesPage(http::SendResult result, bool& more) const {
  auto res = answer(std::move(result), kListRepos);
  if (!res) return std::unexpected(std::move(res.error()));
  std::vector<Repository> repos;
  if (auto s = decodeRepositories(res->body, repos); !s) {
    return Wrap("failed to parse json response (", std::move(s.error()), ")" + http::ExcerptDetail(*res));
  }
  // A server may cap pages below the size asked for (Gitea gives 50); its "next" link says more are there. GitLab
  // says on every page whether another follows; where something on the way drops that header, a full page still
  // asks for the next.
  if (auto next = IsGitLab() ? nextPageHeader(*res) : std::nullopt) {
    more = !repos.empty() && *next;
  } else {
    more = !repos.empty() && (repos.size() >= static_cast<std::size_t>(kPageSize) || HasNextLink(*res));
  }
  for (auto& r : repos) r.AccountName = AccountName;
  return repos;
}

namespace {

// The query of GitHub's branch setting, 100 repositories a page (1 point of GraphQL's rate limit each), over the
// repositories the REST listing asks for.
std::string settingsQuery() {
  return "query($cursor: String) { viewer { repositories(first: " + std::to_string(kPageSize) +
         ", after: $cursor, ownerAffiliations: [OWNER, COLLABORATOR, ORGANIZATION_MEMBER]) "
         "{ nodes { nameWithOwner deleteBranchOnMerge } pageInfo { hasNextPage endCursor } } } }";
}

}  // namespace

http::Request Client::graphqlRequest(const std::string& cursor) const {
  using json = nlohmann::ordered_json;
  json body = {{"query", settingsQuery()}, {"variables", {{"cursor", cursor.empty() ? json() : json(cursor)}}}};
  http::Request r = request("POST", GraphQLURL(BaseURL));
  r.headers.emplace_back("Content-Type", "application/json");
  // A cursor that is not UTF-8 is sent spoilt rather than not at all: the server then refuses it.
  r.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return r;
}

// The repository pages go one after the other, and so do GitHub's GraphQL pages beside them; `more` fills the rest
// of the bound. A failed repository page fails the listing; a failed GraphQL page only leaves the setting unknown.
// `onPage` is told each page and whether it is the last. While pages come, the progress line names the one
// awaited; it is ended when everything is done.
Result<std::vector<Repository>> Client::listing(
    int maxPages, std::size_t maxInFlight, const std::function<void(const std::vector<Repository>&, bool)>& onPage,
    const std::function<std::optional<http::Request>()>& more,
    const std::function<void(std::size_t, http::SendResult)>& moreDone) const {
  enum class Kind { kRepos, kSettings, kMore };
  struct Started {
    Kind kind;
    int page = 0;          // of its listing
    std::size_t more = 0;  // kMore: its number among them
  };
  std::vector<Repository> all;
  std::optional<Error> failed;
  int nextPage = 1;  // 0: none to ask for now

  Settings settings;
  std::optional<Error> settingsFailed;
  bool settingsDue = IsGitHub();
  std::string cursor;
  int settingsPage = 0;

  std::vector<Started> started;  // by request number
  std::size_t moreStarted = 0;
  int awaited = 0;  // the repository page in flight; 0 once the last has come
  auto pageProgress = [&] {
    if (OnProgress && awaited > 0) OnProgress("Listing repositories (page " + std::to_string(awaited) + ")", 0, 0);
  };
  httpClient_->SendEach(
      [&]() -> std::optional<http::Request> {
        if (failed) return std::nullopt;
        // Asked at least every 100 ms while anything is in flight: the line shows once the progress delay is past.
        pageProgress();
        if (nextPage > 0) {
          started.push_back({Kind::kRepos, nextPage});
          awaited = nextPage;
          pageProgress();
          return repositoriesRequest(std::exchange(nextPage, 0));
        }
        if (settingsDue) {
          settingsDue = false;
          started.push_back({Kind::kSettings, ++settingsPage});
          return graphqlRequest(cursor);
        }
        if (!more) return std::nullopt;
        auto r = more();
        if (r) started.push_back({Kind::kMore, 0, moreStarted++});
        return r;
      },
      maxInFlight,
      [&](std::size_t i, http::SendResult result) {
        const Started s = started[i];
        if (s.kind == Kind::kMore) return moreDone(s.more, std::move(result));
        if (s.kind == Kind::kSettings) {
          auto next = readSettingsPage(std::move(result), settings);
          if (!next) {
            settingsFailed = std::move(next.error());
          } else if (!next->empty() && s.page >= maxPages) {
            settingsFailed = Error("graphql api error: still more repositories after " + std::to_string(maxPages) +
                                   " pages; no more were asked for");
          } else if (!next->empty()) {
            cursor = std::move(*next);
            settingsDue = true;
          }
          return;
        }
        bool again = false;
        auto listed = repositoriesPage(std::move(result), again);
        if (!listed) {
          failed = std::move(listed.error());
        } else if (again && s.page >= maxPages) {
          failed = pageLimit("repositories", maxPages);
        }
        if (failed) return;
        if (again) nextPage = s.page + 1;
        if (!again) awaited = 0;
        if (onPage) onPage(*listed, !again);
        all.insert(all.end(), std::make_move_iterator(listed->begin()), std::make_move_iterator(listed->end()));
      });
  if (OnProgress) OnProgress("", 1, 1);  // ends the line, whatever it showed last
  if (failed) return std::unexpected(std::move(*failed));
  if (IsGitHub()) joinSettings(all, settings, settingsFailed);
  return all;
}

Result<std::vector<Repository>> Client::listRepositories(int maxPages) const {
  return listing(maxPages, kMaxHookRequests, nullptr, nullptr, nullptr);
}

Result<std::vector<Repository>> Client::ListRepositories() const { return listRepositories(kMaxPages); }

// Without shared projects: those belong to other owners.
http::Request Client::groupProjectsRequest(std::string_view group, int page) const {
  return request("GET", api("/groups/" + http::EscapePathSegment(group) +
                            "/projects?include_subgroups=true&with_shared=false&per_page=" + std::to_string(kPageSize) +
                            "&page=" + std::to_string(page) + "&order_by=path&sort=asc"));
}

// GitLab's projects of a group and its subgroups, one page after the other; nothing when the server answers that
// no group has that path.
Result<std::optional<std::vector<Repository>>> Client::groupProjects(std::string_view group) const {
  std::vector<Repository> all;
  for (int page = 1;; ++page) {
    if (OnProgress) OnProgress("Listing repositories (page " + std::to_string(page) + ")", 0, 0);
    auto result = httpClient_->Send(groupProjectsRequest(group, page));
    if (page == 1 && result && result->status_code == 404 && result->credentials_dropped_for.empty()) {
      return std::optional<std::vector<Repository>>();
    }
    bool more = false;
    auto repos = repositoriesPage(std::move(result), more);
    if (!repos) return std::unexpected(std::move(repos.error()));
    if (more && page >= kMaxPages) return std::unexpected(pageLimit("repositories", kMaxPages));
    all.insert(all.end(), std::make_move_iterator(repos->begin()), std::make_move_iterator(repos->end()));
    if (!more) return std::optional(std::move(all));
  }
}

Result<std::vector<Repository>> Client::ListOwnerRepositories(std::string_view owner) const {
  if (IsGitLab()) {
    auto group = groupProjects(owner);
    if (OnProgress) OnProgress("", 1, 1);  // ends the line, whatever it showed last
    if (!group) return std::unexpected(std::move(group.error()));
    if (*group) return std::move(**group);
  }
  auto repos = ListRepositories();
  if (!repos) return repos;
  std::erase_if(*repos, [&](const Repository& r) {
    std::string name = r.Owner.UserName;
    if (name.empty() && r.FullName.find('/') != std::string::npos) name = r.FullName.substr(0, r.FullName.find('/'));
    return !EqualFold(name, owner);
  });
  return repos;
}

// The next pages are asked for by number with this client's own address, never by the address in the Link
// header, which could point anywhere.
http::Request Client::hooksRequest(std::string_view owner, std::string_view repo, int page,
                                   std::int64_t projectID) const {
  std::string url = repoPath(owner, repo, projectID) + "/hooks";
  // GitLab gives 20 a page unless asked for more.
  std::string query = IsGitLab() ? "per_page=" + std::to_string(kPageSize) : "";
  if (page > 1) query += (query.empty() ? "" : "&") + std::string("page=") + std::to_string(page);
  if (!query.empty()) url += "?" + query;
  return request("GET", std::move(url));
}

Result<std::vector<Hook>> Client::ListHooks(std::string_view owner, std::string_view repo) const {
  std::vector<Hook> all;
  for (int page = 1;; ++page) {
    if (page > kMaxPages) return Fail(pageLimit("webhooks", kMaxPages));
    bool more = false;
    auto hooks = hooksPage(httpClient_->Send(hooksRequest(owner, repo, page)), more, IsGitLab());
    if (!hooks) return std::unexpected(std::move(hooks.error()));
    all.insert(all.end(), std::make_move_iterator(hooks->begin()), std::make_move_iterator(hooks->end()));
    if (!more) break;
  }
  return all;
}

Result<std::vector<RepositoryWithHooks>> Client::ListRepositoriesWithHooks() const {
  return listRepositoriesWithHooks(kMaxPages);
}

// The webhooks of each page's repositories are listed while the next pages come, all within the one bound of
// requests in flight; the next page goes out first. A failed page fails the whole listing, as ListRepositories.
Result<std::vector<RepositoryWithHooks>> Client::listRepositoriesWithHooks(int maxPages) const {
  // The count starts after the last page, when its total is known: it never grows or jumps back.
  HookFanOut hooks(OnProgress, false);
  std::vector<HookFanOut::Work> started;  // by their number among the hook listings
  auto repos = listing(
      maxPages, kMaxHookRequests,
      [&](const std::vector<Repository>& page, bool last) {
        for (const auto& r : page) {
          HookListing l{this, r.Owner.UserName, r.Name, IsGitLab() ? r.ID : 0};
          auto slash = r.FullName.find('/');
          if (l.owner.empty() && slash != std::string::npos) l.owner = r.FullName.substr(0, slash);
          if (l.repo.empty() && slash != std::string::npos) l.repo = r.FullName.substr(slash + 1);
          hooks.Add(std::move(l));
        }
        if (last) hooks.StartCounting();
      },
      [&]() -> std::optional<http::Request> {
        auto work = hooks.Next();
        if (!work) return std::nullopt;
        started.push_back(*work);
        const HookListing& j = hooks.Job(*work);
        return hooksRequest(j.owner, j.repo, work->page, j.projectID);
      },
      [&](std::size_t i, http::SendResult result) { hooks.Done(started[i], std::move(result)); });
  if (!repos) return std::unexpected(std::move(repos.error()));
  auto lists = hooks.Results();
  std::vector<RepositoryWithHooks> out;
  out.reserve(repos->size());
  for (std::size_t i = 0; i < repos->size(); ++i) {
    RepositoryWithHooks& r = out.emplace_back(RepositoryWithHooks{std::move((*repos)[i]), {}, std::nullopt});
    if (lists[i]) {
      r.Hooks = std::move(*lists[i]);
    } else {
      r.HooksError = std::move(lists[i].error());
    }
  }
  return out;
}

http::Request Client::AuthenticatedUserRequest() const { return request("GET", api("/user")); }

Identity Client::AuthenticatedUser() const {
  return IdentityOf(httpClient_->Send(AuthenticatedUserRequest()), IsGitLab());
}

http::Request Client::VersionRequest() const { return request("GET", api("/version")); }

Identity IdentityOf(http::SendResult result, bool gitlab) {
  Identity id;
  auto why = http::NotAnAnswer(result, id.status);
  if (!result) {
    id.error = std::move(*why);
    return id;
  }
  auto number = [&](std::string_view name) -> std::optional<std::int64_t> {
    std::string text(TrimSpace(result->Header(name)));
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
  };
  // An empty header still says something (a classic token without scopes); only its absence is unknown.
  for (const auto& [name, value] : result->headers) {
    if (IEquals(name, "X-OAuth-Scopes")) {
      id.scopes = std::string(TrimSpace(value));
      break;
    }
  }
  id.rate_remaining = number("x-ratelimit-remaining");
  id.rate_limit = number("x-ratelimit-limit");
  id.enterprise_version = std::string(TrimSpace(result->Header("X-GitHub-Enterprise-Version")));
  if (why) {
    id.error = std::move(*why);
    return id;
  }
  User user;
  Status s;
  if (gitlab) {
    GitLabUser u;
    s = decode::Decode(result->body, u);
    user = User{u.ID, std::move(u.UserName)};
  } else {
    s = decode::Decode(result->body, user);
  }
  if (!s) {
    id.error = Error("the answer is no user record: " + s.error().message());
  } else if (user.UserName.empty()) {
    id.error = Error("the answer names no user");
  } else {
    id.user = std::move(user);
  }
  return id;
}

Result<std::string> VersionOf(http::SendResult result) {
  if (!result) return Fail(std::move(result.error().error));
  if (result->status_code < 200 || result->status_code > 299) return Fail("status " + result->status);
  ServerVersionAnswer answer;
  if (auto s = decode::Decode(result->body, answer); !s) {
    return Fail("the answer is no version: " + s.error().message());
  }
  if (answer.Version.empty()) return Fail("the answer names no version");
  return std::move(answer.Version);
}

// GitLab's id of the namespace (a group, or a user) with this full path.
Result<std::int64_t> Client::namespaceID(std::string_view fullPath) const {
  std::string where = "failed to find the namespace '" + std::string(fullPath) + "': ";
  auto res = answer(httpClient_->Send(request("GET", api("/namespaces/" + http::EscapePathSegment(fullPath)))),
                    kLookUp);
  if (!res) return Wrap(where, std::move(res.error()));
  GitLabNamespace ns;
  if (auto s = decode::Decode(res->body, ns); !s) return Wrap(where, std::move(s.error()));
  if (ns.ID <= 0) return Fail(where + "the answer names no namespace id");
  return ns.ID;
}

Result<Repository> Client::CreateRepository(const CreateRepoOptions& opt) const {
  std::optional<std::int64_t> ns;
  if (IsGitLab() && !opt.Org.empty()) {
    auto id = namespaceID(opt.Org);
    if (!id) return std::unexpected(std::move(id.error()));
    ns = *id;
  }
  std::string body;
  try {
    nlohmann::ordered_json j;
    if (IsGitLab()) {
      j = {{"name", opt.Name}, {"path", opt.Name}};
      if (ns) j["namespace_id"] = *ns;
      j["visibility"] = opt.Private ? "private" : "public";
      j["description"] = opt.Description;
      j["initialize_with_readme"] = opt.AutoInit;
    } else {
      j = {{"name", opt.Name}, {"description", opt.Description}, {"private", opt.Private}, {"auto_init", opt.AutoInit}};
    }
    if (!opt.DefaultBranch.empty()) j["default_branch"] = opt.DefaultBranch;
    body = j.dump();
  } catch (const nlohmann::json::exception& e) {
    return Wrap("failed to serialize create repository payload: ", Error(jsonMessage(e)));
  }
  std::string url = IsGitLab()        ? api("/projects")
                    : opt.Org.empty() ? api("/user/repos")
                                      : api("/orgs/" + http::EscapePathSegment(opt.Org) + "/repos");
  http::Request r = request("POST", std::move(url));
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  auto res = answer(httpClient_->Send(r), kCreate);
  if (!res) return std::unexpected(std::move(res.error()));
  Repository repo;
  if (auto s = decodeRepository(res->body, repo); !s) {
    return Wrap("failed to parse created repository response: ", std::move(s.error()));
  }
  repo.AccountName = AccountName;
  return repo;
}

Result<http::Request> Client::createHookRequest(std::string_view owner, std::string_view repo,
                                                const CreateHookOptions& opt) const {
  std::string body;
  try {
    nlohmann::ordered_json j;
    if (IsGitLab()) {
      // GitLab's events are members of their own; push_events is on unless sent as false.
      j["url"] = opt.URL;
      j["push_events"] = std::ranges::find(opt.Events, "push") != opt.Events.end();
      for (const auto& e : opt.Events) {
        if (e != "push") j[e + "_events"] = true;
      }
      j["token"] = opt.Secret;
      j["enable_ssl_verification"] = true;
    } else {
      nlohmann::ordered_json config = {{"url", opt.URL}, {"content_type", "json"}, {"secret", opt.Secret}};
      if (IsGitHub()) {
        j["name"] = "web";
      } else {
        j["type"] = "gitea";
      }
      j["config"] = std::move(config);
      j["events"] = opt.Events;
      j["active"] = opt.Active;
    }
    body = j.dump();
  } catch (const nlohmann::json::exception&) {
    // The library's message may quote the offending bytes, which could be the secret's.
    return Fail("failed to serialize create webhook payload: a value is not valid UTF-8");
  }
  http::Request r = request("POST", repoPath(owner, repo) + "/hooks");
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

Result<Hook> Client::CreateHook(std::string_view owner, std::string_view repo, const CreateHookOptions& opt) const {
  auto r = createHookRequest(owner, repo, opt);
  if (!r) return std::unexpected(std::move(r.error()));
  return created(httpClient_->Send(*r), opt.Secret, IsGitLab());
}

http::Request Client::deleteHookRequest(std::string_view owner, std::string_view repo, std::int64_t hookID,
                                        std::int64_t projectID) const {
  http::Request r = request("DELETE", repoPath(owner, repo, projectID) + "/hooks/" + std::to_string(hookID));
  r.drop_body_for = {200, 204};
  return r;
}

Status Client::DeleteHook(std::string_view owner, std::string_view repo, std::int64_t hookID) const {
  return deleted(httpClient_->Send(deleteHookRequest(owner, repo, hookID)));
}

Result<Repository> Client::repository(std::string_view owner, std::string_view repo) const {
  auto res = answer(httpClient_->Send(request("GET", repoPath(owner, repo))), kGetRepo);
  if (!res) return std::unexpected(std::move(res.error()));
  Repository r;
  if (auto s = decodeRepository(res->body, r); !s) {
    return Wrap("failed to parse repository response: ", std::move(s.error()));
  }
  r.AccountName = AccountName;
  return r;
}

// The dialect's member, and in the Gitea dialect "has_pull_requests": true beside it, without which the server
// accepts the setting and ignores it. That member would switch pull requests on, so a repository whose pull
// requests are off gets no request at all; one whose record does not say gets the setting alone.
Result<http::Request> Client::autoDeleteRequest(std::string_view owner, std::string_view repo, bool enable,
                                                std::optional<bool> pullRequests, std::int64_t projectID) const {
  const char* value = enable ? "true" : "false";
  std::string body;
  if (IsGitHub()) {
    body = std::string("{\"delete_branch_on_merge\":") + value + "}";
  } else if (IsGitLab()) {
    body = std::string("{\"remove_source_branch_after_merge\":") + value + "}";
  } else if (pullRequests == false) {
    return Fail(
        "pull requests are disabled in this repository; the setting takes effect only with them on, and this "
        "command does not switch them on");
  } else {
    body = std::string("{\"default_delete_branch_after_merge\":") + value +
           (pullRequests == true ? ",\"has_pull_requests\":true}" : "}");
  }
  // GitLab changes a project by PUT.
  http::Request r = request(IsGitLab() ? "PUT" : "PATCH", repoPath(owner, repo, projectID));
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// A 2xx answer is not enough: a server may accept an update and leave the setting as it was, so the record it
// sends back must hold the value asked for.
Result<Repository> Client::patched(http::SendResult result, bool enable) const {
  auto res = answer(std::move(result), kPatch);
  if (!res) return std::unexpected(std::move(res.error()));
  Repository repo;
  if (auto s = decodeRepository(res->body, repo); !s) return Wrap("failed to parse response: ", std::move(s.error()));
  repo.AccountName = AccountName;
  const char* member = IsGitHub()   ? "delete_branch_on_merge"
                       : IsGitLab() ? "remove_source_branch_after_merge"
                                    : "default_delete_branch_after_merge";
  auto record = nlohmann::json::parse(res->body, nullptr, false);
  if (!record.is_object() || !record.contains(member) || !record[member].is_boolean()) {
    return Fail("the server accepted the request but its answer does not show the setting");
  }
  bool reported = IsGitHub()   ? repo.DeleteBranchOnMerge == enable
                  : IsGitLab() ? repo.RemoveSourceBranchAfterMerge == enable
                               : repo.DefaultDeleteBranchAfterMerge == enable;
  if (!reported) return Fail("the server accepted the request but did not change the setting");
  return repo;
}

Result<Repository> Client::SetAutoDeleteBranch(std::string_view owner, std::string_view repo, bool enable) const {
  std::optional<bool> pullRequests;
  if (!IsGitHub() && !IsGitLab()) {
    auto current = repository(owner, repo);
    if (!current) return Wrap("failed to read the repository: ", std::move(current.error()));
    pullRequests = current->HasPullRequests;
  }
  auto r = autoDeleteRequest(owner, repo, enable, pullRequests);
  if (!r) return std::unexpected(std::move(r.error()));
  return patched(httpClient_->Send(*r), enable);
}

namespace {

// Sends one request per job through the jobs' shared transport, at most `maxInFlight` at once.
template <class Job, class Build, class Finish, class Done>
void fanOut(http::Transport& transport, std::string_view what, const std::vector<Job>& jobs, std::size_t maxInFlight,
            Build build, Finish finish, const Done& onDone) {
  std::vector<http::Request> requests;
  requests.reserve(jobs.size());
  for (const auto& j : jobs) requests.push_back(build(j));
  const auto& progress = jobs[0].client->OnProgress;
  std::size_t done = 0;
  if (progress) progress(what, done, jobs.size());
  transport.SendAll(requests, maxInFlight, [&](std::size_t i, http::SendResult result) {
    onDone(i, finish(jobs[i], std::move(result)));
    if (progress) progress(what, ++done, jobs.size());
  });
}

}  // namespace

void DeleteHooks(const std::vector<HookDeletion>& jobs, std::size_t maxInFlight,
                 const std::function<void(std::size_t, Status)>& onDone) {
  if (jobs.empty()) return;
  fanOut(
      *jobs[0].client->httpClient_, "Deleting webhooks", jobs, maxInFlight,
      [](const HookDeletion& j) { return j.client->deleteHookRequest(j.owner, j.repo, j.hookID, j.projectID); },
      [](const HookDeletion&, http::SendResult result) { return deleted(std::move(result)); }, onDone);
}

void SetAutoDeleteBranches(const std::vector<RepoChange>& jobs, bool enable, std::size_t maxInFlight,
                           const std::function<void(std::size_t, Result<Repository>)>& onDone) {
  // A job that must not be sent ends at once; the others go out together.
  std::vector<RepoChange> sendable;
  std::vector<http::Request> requests;
  std::vector<std::size_t> job_of;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    auto r = jobs[i].client->autoDeleteRequest(jobs[i].owner, jobs[i].repo, enable, jobs[i].pullRequests,
                                               jobs[i].projectID);
    if (!r) {
      onDone(i, std::unexpected(std::move(r.error())));
      continue;
    }
    sendable.push_back(jobs[i]);
    requests.push_back(std::move(*r));
    job_of.push_back(i);
  }
  if (sendable.empty()) return;
  fanOut(
      *sendable[0].client->httpClient_, "Updating repositories", sendable, maxInFlight,
      [&](const RepoChange& j) { return std::move(requests[static_cast<std::size_t>(&j - sendable.data())]); },
      [enable](const RepoChange& j, http::SendResult result) { return j.client->patched(std::move(result), enable); },
      [&](std::size_t k, Result<Repository> r) { onDone(job_of[k], std::move(r)); });
}

void CreateHooks(const std::vector<HookCreation>& jobs, std::size_t maxInFlight,
                 const std::function<void(std::size_t, Result<Hook>)>& onDone) {
  // A job whose request cannot be built ends at once; the others go out together.
  std::vector<http::Request> requests;
  std::vector<std::size_t> job_of;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    auto r = jobs[i].client->createHookRequest(jobs[i].owner, jobs[i].repo, jobs[i].options);
    if (!r) {
      onDone(i, std::unexpected(std::move(r.error())));
      continue;
    }
    requests.push_back(std::move(*r));
    job_of.push_back(i);
  }
  if (requests.empty()) return;
  jobs[job_of[0]].client->httpClient_->SendAll(requests, maxInFlight, [&](std::size_t k, http::SendResult result) {
    std::size_t i = job_of[k];
    onDone(i, created(std::move(result), jobs[i].options.Secret, jobs[i].client->IsGitLab()));
  });
}

std::vector<Result<std::vector<Hook>>> ListHooksOfRepositories(const std::vector<HookListing>& jobs,
                                                               std::size_t maxInFlight) {
  if (jobs.empty()) return {};
  HookFanOut hooks(jobs[0].client->OnProgress, true);
  for (const auto& j : jobs) hooks.Add(j);
  std::vector<HookFanOut::Work> started;  // by request number
  jobs[0].client->httpClient_->SendEach(
      [&]() -> std::optional<http::Request> {
        auto work = hooks.Next();
        if (!work) return std::nullopt;
        started.push_back(*work);
        const HookListing& j = hooks.Job(*work);
        return j.client->hooksRequest(j.owner, j.repo, work->page, j.projectID);
      },
      maxInFlight, [&](std::size_t i, http::SendResult result) { hooks.Done(started[i], std::move(result)); });
  return hooks.Results();
}

}  // namespace ostrel::git
