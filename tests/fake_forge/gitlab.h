// The GitLab dialect: the REST API v4 under /api/v4, tokens in PRIVATE-TOKEN (or as "Bearer X").
#pragma once

#include <string>

#include "fake_forge/git_state.h"

namespace fake_forge {

/// Seed part "gitlab", in the format of GitForge: an organisation is a group, and its login its full path
/// ("group/sub" for a subgroup; members of a group see what its subgroups hold). Projects, hooks and users are
/// completed from the fixtures gitlab/project.json, gitlab/hook.json and gitlab/user.json; a seed's hook given as
/// an address, or as {"config": {"url"}, "active"}, becomes {"url", "alert_status"}. A hook keeps the
/// push_events_branch_filter and branch_filter_strategy it is seeded or created with (a strategy other than
/// wildcard, regex or all_branches is refused); without a strategy it gives none, as older servers do.
///
/// Routes: GET /user, GET /version, GET /projects (the caller's, "membership" or not), GET /groups/:id/projects (a
/// group's, by its number or URL-encoded full path; "include_subgroups=true" adds its subgroups'; counted as "GET
/// group projects", 404 "404 Group Not Found" for a user's namespace or a group not there), POST /projects ("name",
/// "path", "namespace_id", "visibility", "description"), GET /namespaces/:path, GET and PUT /projects/:id, GET
/// and POST /projects/:id/hooks, DELETE /projects/:id/hooks/:hook_id; a project's :id is its number or its
/// URL-encoded full path ("group%2Fsub%2Fname"). The counters and faults are GitForge's, the update's op being
/// "PUT repo"; GET /namespaces counts as "GET namespace", GET /version as "GET version".
/// Pages: "per_page" (default 20, at most 100) and "page", with "Link" (rel prev, next, first, last), x-page,
/// x-per-page, x-next-page and x-prev-page (empty when there is none), and x-total and x-total-pages up to 10000
/// records, or the seed's "count_limit" (above, those two and rel last are left out); the seed's "paging_headers"
/// can leave them out. Errors: {"message": "401 Unauthorized"}, 404 "404 Project
/// Not Found" (a namespace: "404 Namespace Not Found"), 403 "403 Forbidden", 400 for a creation whose name or path
/// is taken ({"message": {"path": ["has already been taken"], ...}}) or a body it refuses; a rate-limit fault is
/// 429 "Retry later" with Retry-After and RateLimit-Name, -Limit, -Observed, -Remaining (0), -Reset (a Unix time)
/// and -ResetTime (an HTTP date).
class GitLab : public GitForge {
 public:
  GitLab(Core& core, const std::string& fixtures_dir);

 private:
  json repoTemplate(const Account& owner, const std::string& name, std::int64_t id) const override;
  json hookTemplate(const Repo& repo, std::int64_t id) const override;
  void pageHeaders(const httplib::Request& req, httplib::Response& res, Page page, std::size_t total,
                   const Options& options) const override;
  void fail(httplib::Response& res, Failure failure, const std::string& op, const std::string& detail) const override;
  std::string applyPatch(json& full, const json& body, const Options& options) const override;
  void applyCreate(json& full, const json& body) const override;
  std::string applyHookCreate(json& hook, const json& body, const std::vector<Hook>& existing) const override;
  std::string createdName(const json& body) const override;
  void setClonePath(json& full, const std::string& path) const override;
  json seedHook(const json& given) const override;
  std::optional<std::string> presentedToken(const httplib::Request& req) const override;
  json userRecord(const Account& account) const override;
  void rateLimited(httplib::Response& res, int reset_in, bool retry_after) const override;

  // The projects routes, told apart by the path as sent, where a full path's "/" is still "%2F".
  void project(const httplib::Request& req, httplib::Response& res);
  void createProject(const httplib::Request& req, httplib::Response& res);
  void namespaceOf(const httplib::Request& req, httplib::Response& res, const std::string& user);

  json repo_;
  json hook_;
  json user_;
};

}  // namespace fake_forge
